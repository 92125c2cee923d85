#include "log/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/sigpipe.h"

namespace tovrin {

namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

LogOutput::LogOutput(int fd) : fd_(fd), kind_(Kind::Blocking) {
  struct stat st {};
  // A descriptor that is not open: every write fails, and is ignored.
  if (::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd))) {
    // Opening the descriptor's /proc entry gives a new open file on the same
    // pipe or terminal; O_NONBLOCK on the shared one would surprise every
    // other process writing to it (a shell whose terminal turns
    // non-blocking, a supervisor's other children).
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      own_.reset(own);
      kind_ = Kind::NonBlocking;
    } else {
      // No /proc, or a pipe whose reader has already gone (ENXIO): the
      // thread writes everything, and finds out.
      kind_ = Kind::Deferred;
    }
  }
  if (kind_ != Kind::Blocking) writer_ = std::thread([this] { drain(); });
}

LogOutput::~LogOutput() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  written_.notify_all();
  if (writer_.joinable()) writer_.join();
}

ssize_t LogOutput::writeNow(const char* data, size_t size) {
  switch (kind_) {
    case Kind::NonBlocking: return ::write(own_.get(), data, size);
    case Kind::Socket: return ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::Deferred: errno = EAGAIN; return -1;
    case Kind::Blocking: break;
  }
  return ::write(fd_, data, size);
}

LogTicket LogOutput::write(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (kind_ == Kind::Blocking) {
    writeBlocking(fd_, bytes);
    return 0;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  // Only when nothing waits may bytes go straight out; otherwise they would
  // overtake the backlog.
  if (!backlog_.busy()) {
    while (!bytes.empty()) {
      ssize_t n = writeNow(bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && wouldBlock(errno)) {
        break;
      } else {
        int err = n < 0 ? errno : 0;
        lock.unlock();
        failed(err);
        return 0;
      }
    }
    if (bytes.empty()) return 0;
  }
  LogTicket t = backlog_.append(bytes);
  lock.unlock();
  queued_.notify_one();
  return t;
}

void LogOutput::waitWritten(LogTicket t) {
  if (t == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [&] { return backlog_.done(t) || stopping_; });
}

bool LogOutput::waitWrittenUntil(LogTicket t, std::chrono::steady_clock::time_point deadline) {
  if (t == 0) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  if (backlog_.done(t)) return true;
  // A deadline already past asks only whether it has left.
  if (deadline <= std::chrono::steady_clock::now()) return false;
  written_.wait_until(lock, deadline, [&] { return backlog_.done(t) || stopping_; });
  return backlog_.done(t);
}

size_t LogOutput::backlogBytesHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return backlog_.bytesHeld();
}

void LogOutput::whenWritten(LogTicket t, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (t != 0 && !backlog_.done(t)) {
      backlog_.whenDone(t, std::move(fn));
      return;
    }
  }
  fn();
}

void LogOutput::drain() {
  // A write to a pipe whose reader has gone fails here with EPIPE, and
  // failed() sends SIGPIPE to the process.
  blockSigpipe();

  const int pollFd = kind_ == Kind::NonBlocking ? own_.get() : fd_;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || backlog_.busy(); });
    if (stopping_) return;
    std::string_view chunk = backlog_.next();
    lock.unlock();

    // Waits for room as long as it takes: nothing but this thread and the
    // callers of waitWritten wait here.
    size_t done = 0;
    for (;;) {
      ssize_t n =
          kind_ == Kind::Deferred ? ::write(fd_, chunk.data(), chunk.size()) : writeNow(chunk.data(), chunk.size());
      if (n > 0) {
        done = static_cast<size_t>(n);
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) {
        pollfd p{pollFd, POLLOUT, 0};
        // A while at a time, so that a test's output can be torn down.
        ::poll(&p, 1, 200);
        std::lock_guard<std::mutex> check(mutex_);
        if (stopping_) return;
        continue;
      }
      // Failed: the bytes are given up, as a failed write is ignored.
      failed(n < 0 ? errno : 0);
      done = chunk.size();
      break;
    }

    lock.lock();
    backlog_.wrote(done);
    std::vector<std::function<void()>> ready = backlog_.takeDone();
    lock.unlock();
    written_.notify_all();
    for (auto& fn : ready) fn();
    lock.lock();
  }
}

}  // namespace tovrin
