#pragma once
// What a connection waits for in the log, besides its stream and its loop's
// turns: its request line, which leaves with the other request lines of the
// loop's turn before the request goes on, and the lines that its own work
// logged (a failure, a directory that cannot be read), which must have left
// before that work goes on (log/log.h: owed lines). On the server each event
// loop has one (LoopLog, server/loop_log.h); in tests the memory loop is one.
#include <coroutine>

#include "http/request.h"
#include "log/log_backlog.h"

namespace tovrin {

class ConnectionLog {
 public:
  virtual ~ConnectionLog() = default;
  // Queues the request line of `r` (route/request_log.h) for this turn's
  // write.
  virtual void queueRequestLine(const Request& r) = 0;
  // Resumes `h` once the lines queued so far have been written.
  virtual void resumeWhenLinesWritten(std::coroutine_handle<> h) = 0;
  // Resumes `h`, in a later turn, once the log bytes of `ticket` (not 0)
  // have left.
  virtual void resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) = 0;

  // co_await log.linesWritten()
  auto linesWritten() {
    struct Awaiter {
      ConnectionLog& log;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { log.resumeWhenLinesWritten(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }
  // co_await log.logged(ticket): goes on at once for the ticket 0.
  auto logged(LogTicket ticket) {
    struct Awaiter {
      ConnectionLog& log;
      LogTicket ticket;
      bool await_ready() const noexcept { return ticket == 0; }
      void await_suspend(std::coroutine_handle<> h) { log.resumeWhenLogged(ticket, h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, ticket};
  }
};

}  // namespace tovrin
