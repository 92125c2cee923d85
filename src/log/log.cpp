#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "base/short_copy.h"
#include "log/log_output.h"
#include "log/reused_buffer.h"

namespace tovrin {

namespace {

// The lock is held only for one write(2) of one line. Under load from every
// event-loop thread a sleeping mutex turns into a convoy of futex wake-ups that
// costs more than the write itself, so a waiter spins a while first; it sleeps
// only when the holder takes long (a slow disk under a log file).
class LineLock {
 public:
  void lock() {
    for (int spin = 0; spin < 20000; ++spin) {
      int expected = 0;
      if (state_.load(std::memory_order_relaxed) == 0 &&
          state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
        return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // 2: locked, and somebody may sleep on it.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<int> state_{0};
};

// The "YYYY/MM/DD hh:mm:ss " prefix, worked out once per second per thread.
std::string_view localPrefix(time_t t) {
  thread_local time_t cachedSecond = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  if (t != cachedSecond) {
    struct tm tm {};
    localtime_r(&t, &tm);
    int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    length = n > 0 ? static_cast<size_t>(n) : 0;
    cachedSecond = t;
  }
  return std::string_view(prefix, length);
}

void appendLine(std::string& line, time_t t, std::string_view message) {
  std::string_view prefix = localPrefix(t);
  line.reserve(line.size() + prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
}

// The process's output, once prepareLogOutput() has looked at what standard
// error is; until then, plain blocking writes to descriptor 2.
LogOutput* processOutput = nullptr;

// Inlined: on the usual path it is one write(2) and nothing else.
[[gnu::always_inline]] inline LogTicket writeOut(std::string_view bytes) {
  if (processOutput == nullptr) {
    LogOutput::writeBlocking(STDERR_FILENO, bytes);
    return 0;
  }
  return processOutput->write(bytes);
}

// Set on threads that must never wait for standard error.
thread_local bool neverWait = false;
// On those threads: the ticket of the lines logLine left waiting since the
// last takeOwedLogTicket().
thread_local LogTicket owed = 0;

// Lines are written by one thread at a time, the holder of the writer's role.
// Lines that arrive while it writes wait in a queue, and the holder writes
// them next, together, in one write: every line still leaves whole and
// uninterleaved, in the order the lines queued. When standard error cannot
// take the bytes at once, the output keeps them, and each caller gets the
// ticket of its batch. Under load this turns many small appends to the log file
// into few larger ones; the kernel's cost per append is most of what logging
// costs.
class LineWriter {
 public:
  LogTicket write(const std::string& line) {
    Waiter me;
    me.line = &line;
    queueLock_.lock();
    if (writing_) {
      if (tail_) tail_->next = &me;
      else
        head_ = &me;
      tail_ = &me;
      queueLock_.unlock();
      if (await(me) != kWrite) return me.ticket;
      // Handed the writer's role, with the queue that starts with this line.
      writeBatches(&me, &me);
      return me.ticket;
    }
    writing_ = true;
    queueLock_.unlock();
    writeBatches(&me, &me);
    return me.ticket;
  }

 private:
  static constexpr int kWaiting = 0, kDone = 1, kSleeping = 2, kWrite = 3;
  // A thread keeps the role for this many batches, then hands it on, so no
  // request waits on the log for long.
  static constexpr int kMaxBatches = 8;

  struct Waiter {
    const std::string* line = nullptr;
    Waiter* next = nullptr;
    LogTicket ticket = 0;  // set by the writer before it wakes this waiter
    std::atomic<int> state{kWaiting};
  };

  static int await(Waiter& me) {
    for (int spin = 0; spin < 4000; ++spin) {
      int s = me.state.load(std::memory_order_acquire);
      if (s != kWaiting) return s;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    int expected = kWaiting;
    if (me.state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      while (me.state.load(std::memory_order_acquire) == kSleeping) me.state.wait(kSleeping);
    }
    return me.state.load(std::memory_order_acquire);
  }

  static void wake(Waiter* w, int state) {
    if (w->state.exchange(state, std::memory_order_acq_rel) == kSleeping) w->state.notify_one();
  }

  // Writes `batch` (a list of waiters, `own` the caller's among them), then
  // whatever queued meanwhile.
  void writeBatches(Waiter* batch, Waiter* own) {
    thread_local std::string joined;
    for (int round = 0;; ++round) {
      LogTicket ticket;
      if (batch->next == nullptr) {
        ticket = writeOut(*batch->line);
      } else {
        joined.clear();
        for (Waiter* w = batch; w; w = w->next) joined.append(*w->line);
        ticket = writeOut(joined);
        releaseIfGrown(joined);
      }
      if (ticket != 0) {
        for (Waiter* w = batch; w; w = w->next) w->ticket = ticket;
      }

      queueLock_.lock();
      Waiter* queued = head_;
      head_ = tail_ = nullptr;
      if (queued == nullptr) writing_ = false;
      queueLock_.unlock();

      // The lines of this batch are written: their callers may return. The
      // waiters' records live on their stacks, so each is read before it is
      // released.
      for (Waiter* w = batch; w;) {
        Waiter* next = w->next;
        if (w != own) wake(w, kDone);
        w = next;
      }
      if (queued == nullptr) return;
      if (round + 1 >= kMaxBatches) {
        wake(queued, kWrite);  // the queue goes with the role
        return;
      }
      batch = queued;
    }
  }

  LineLock queueLock_;
  bool writing_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

LogTicket writeLine(const std::string& line) {
  static LineWriter writer;
  return writer.write(line);
}

time_t now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

void LineBatch::add(std::string_view message) {
  lines_.resize(used_);
  appendLine(lines_, now(), message);
  used_ = lines_.size();
}

size_t LineBatch::beginLine() {
  lines_.resize(used_);
  lines_.append(localPrefix(now()));
  return lines_.size();
}

char* LineBatch::beginFilledLine(size_t size) {
  const std::string_view prefix = localPrefix(now());
  const size_t at = used_;
  used_ += prefix.size() + size + 1;
  // Short of room: the string grows to all of its capacity at once (or to
  // the line, when that is more), so that the next lines find room made.
  if (lines_.size() < used_) lines_.resize(std::max(used_, lines_.capacity()));
  char* out = lines_.data() + at;
  copyShort(out, prefix.data(), prefix.size());
  out[prefix.size() + size] = '\n';
  return out + prefix.size();
}

void LineBatch::endLine(size_t messageStart) {
  if (lines_.size() == messageStart || lines_.back() != '\n') lines_.push_back('\n');
  used_ = lines_.size();
}

LogTicket LineBatch::write() {
  if (used_ == 0) return 0;
  // The batch alone; the room past it stays for the next turn's lines.
  lines_.resize(used_);
  LogTicket ticket = writeLine(lines_);
  used_ = 0;
  releaseIfGrown(lines_);
  return ticket;
}

void whenLogWritten(LogTicket ticket, std::function<void()> fn) {
  // A ticket other than 0 comes only from a prepared output.
  if (ticket == 0) {
    fn();
    return;
  }
  processOutput->whenWritten(ticket, std::move(fn));
}

void prepareLogOutput() { delete std::exchange(processOutput, new LogOutput(STDERR_FILENO)); }

void neverWaitForLog() { neverWait = true; }

namespace {

LogTicket composeAndWrite(std::string_view message) {
  // Each thread composes into its own buffer, kept between calls; it is only
  // read by whoever writes it, while the call waits in the line writer.
  thread_local std::string line;
  line.clear();
  appendLine(line, now(), message);
  LogTicket ticket = writeLine(line);
  releaseIfGrown(line);
  return ticket;
}

}  // namespace

void logLine(std::string_view message) {
  LogTicket ticket = composeAndWrite(message);
  if (ticket == 0) return;
  if (neverWait) owed = std::max(owed, ticket);
  else
    processOutput->waitWritten(ticket);
}

LogTicket takeOwedLogTicket() { return std::exchange(owed, LogTicket{0}); }

LogTicket logLineNoWait(std::string_view message) { return composeAndWrite(message); }

bool logWrittenBy(LogTicket ticket, std::chrono::steady_clock::time_point deadline) {
  // A ticket other than 0 comes only from a prepared output.
  if (ticket == 0) return true;
  return processOutput->waitWrittenUntil(ticket, deadline);
}

void logFatal(std::string_view message) {
  // The line must be out before the process ends, from whatever thread.
  LogTicket ticket = composeAndWrite(message);
  if (ticket != 0) processOutput->waitWritten(ticket);
  ::_exit(1);
}

}  // namespace tovrin
