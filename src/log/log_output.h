#pragma once
// Where the logger's bytes go: one descriptor, standard error in the service,
// written so that a reader that stops reading never holds up the caller.
//
// What the descriptor is decides how:
// - a regular file, /dev/null or another device: plain blocking writes, as
//   such a write never waits on a reader;
// - a pipe, a FIFO or a terminal: writes through a descriptor of its own,
//   opened anew on the same pipe or terminal with O_NONBLOCK, so that the
//   flag stays off the open file that other processes share;
// - a socket: send() with MSG_DONTWAIT.
// Bytes that cannot be written at once go, in order, to a backlog that a
// thread of the output's own writes out; while it holds anything, new bytes
// queue behind it, so lines stay whole and in order. A caller learns from the
// ticket that write() returns whether its bytes have left, and can wait for
// them or be told.
//
// A reader that has gone (EPIPE) ends the process with SIGPIPE, as a plain
// write(2) to standard error would; any other failed write is ignored.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "log/log_backlog.h"

namespace tovrin {

class LogOutput {
 public:
  enum class Kind {
    Blocking,     // write(2) on the descriptor, waiting as long as it takes
    NonBlocking,  // write(2) on a non-blocking descriptor of the output's own
    Socket,       // send(2) with MSG_DONTWAIT
    Deferred,     // every byte goes through the backlog (a pipe or terminal
                  // that could not be opened anew)
  };

  // Looks at `fd` (not owned; it must stay open) and picks the kind.
  explicit LogOutput(int fd);
  // Writes all of `bytes` to `fd` with blocking writes, as the Blocking kind
  // does; failures are handled as for any output. Inline: it is the whole of
  // what logging costs on the common path.
  static void writeBlocking(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0) failed(errno);
        return;
      }
    }
  }
  // Stops the backlog's thread; bytes still waiting are dropped.
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Writes `bytes`, or as much as goes without waiting and queues the rest.
  // Returns 0 when all of it has left (or failed), else the ticket of its
  // last byte. Thread-safe; bytes of concurrent calls never interleave.
  LogTicket write(std::string_view bytes);

  // Blocks until `t` has left.
  void waitWritten(LogTicket t);
  // Blocks until `t` has left or `deadline` has passed; true when it has left.
  bool waitWrittenUntil(LogTicket t, std::chrono::steady_clock::time_point deadline);

  // Bytes of storage the backlog holds now.
  size_t backlogBytesHeld();

  // Runs `fn` once `t` has left: at once on this thread when it has already,
  // otherwise on the output's thread. `fn` must be quick and must not log.
  void whenWritten(LogTicket t, std::function<void()> fn);

 private:
  ssize_t writeNow(const char* data, size_t size);
  void drain();
  // What a failed write means: SIGPIPE for a reader that has gone. Threads
  // that keep SIGPIPE blocked (the event loops, the writer) would only leave
  // it pending on themselves; a reader that has gone must end the process all
  // the same, so the signal goes to the process, where its disposition
  // decides.
  static void failed(int err) {
    if (err == EPIPE) ::kill(::getpid(), SIGPIPE);
  }

  int fd_;        // the caller's descriptor
  UniqueFd own_;  // NonBlocking: the descriptor of the output's own
  Kind kind_;

  std::mutex mutex_;
  std::condition_variable queued_;   // the writer's wake-up
  std::condition_variable written_;  // waitWritten's
  LogBacklog backlog_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tovrin
