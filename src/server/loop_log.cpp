#include "server/loop_log.h"

#include <utility>

namespace tovrin {

LoopLog::LoopLog(EventLoop& loop) : link_(loop.postLink()) {
  loop.onTurnEnd([this] { return endTurn(); });
}

void LoopLog::resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) {
  whenLogWritten(ticket, [link = link_, h] { link->post([h] { h.resume(); }); });
}

bool LoopLog::endTurn() {
  // Requests resumed here may queue lines of their next request (pipelined
  // input), which then leave in the next round; after kLineRounds rounds the
  // rest wait for the next turn, whose events come first. So a connection
  // that pipelines logged requests never keeps the loop from its events, and
  // a few rounds a turn spare a loop with nothing else to do an epoll_wait
  // per request.
  for (int round = 0; round < kLineRounds && !waiters_.empty(); ++round) {
    if (LogTicket ticket = lines_.write()) {
      // Standard error is slow: the waiting requests go on in a later turn,
      // once their lines have left; the loop does not wait for that.
      std::vector<std::coroutine_handle<>> waiting;
      waiting.swap(waiters_);
      whenLogWritten(ticket, [link = link_, waiting = std::move(waiting)] {
        link->post([waiting] {
          for (std::coroutine_handle<> h : waiting) h.resume();
        });
      });
      return false;
    }
    resuming_.swap(waiters_);
    for (std::coroutine_handle<> h : resuming_) h.resume();
    resuming_.clear();
  }
  if (waiters_.empty()) lines_.write();
  return !waiters_.empty() || !lines_.empty();
}

}  // namespace tovrin
