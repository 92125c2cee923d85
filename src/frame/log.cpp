#include "frame/log.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <mutex>
#include <string>

namespace tovrin {

namespace {

// The lock is held only for one write(2) of one line. Under load from every
// event-loop thread a sleeping mutex turns into a convoy of futex wake-ups that
// costs more than the write itself, so a waiter spins a while first; it sleeps
// only when the holder takes long (a standard error pipe that is full).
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

LineLock& logMutex() {
  static LineLock m;
  return m;
}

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

std::string compose(time_t t, std::string_view message) {
  std::string_view prefix = localPrefix(t);
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void writeLine(const std::string& line) {
  bool brokenPipe = false;
  {
    std::lock_guard<LineLock> lock(logMutex());
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        brokenPipe = n < 0 && errno == EPIPE;
        break;
      }
    }
  }
  // Worker threads keep SIGPIPE blocked so that a vanished client never ends
  // the process; a standard error whose reader has gone still must, so the
  // signal is sent to the process, where its disposition decides.
  if (brokenPipe) ::kill(::getpid(), SIGPIPE);
}

}  // namespace

std::string composeLogLine(long long t, std::string_view message) { return compose(static_cast<time_t>(t), message); }

void logLine(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  writeLine(compose(ts.tv_sec, message));
}

void logFatal(std::string_view message) {
  logLine(message);
  ::_exit(1);
}

}  // namespace tovrin
