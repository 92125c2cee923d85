#pragma once
// The request lines of one event loop's turn, written together with one
// write at the end of the turn (the loop's turn-end hook), their requests
// resumed after that: a busy loop writes its log once per turn instead of
// once per request. Lines that the resumed requests queue (their pipelined
// next requests) leave in another round of the same kind, at most
// kLineRounds rounds a turn; the rest wait for the next turn, whose events
// come first. When standard error cannot take the lines at once, their
// requests resume in a later turn, once the lines have left, and the loop
// serves its other connections meanwhile: a stalled standard error never
// holds up a loop.
#include <coroutine>
#include <memory>
#include <string_view>
#include <vector>

#include "io/event_loop.h"
#include "log/log.h"
#include "route/request_log.h"
#include "server/connection_log.h"

namespace tovrin {

class LoopLog final : public ConnectionLog {
 public:
  // Becomes `loop`'s turn-end hook; lives as long as the loop runs.
  explicit LoopLog(EventLoop& loop);
  LoopLog(const LoopLog&) = delete;
  LoopLog& operator=(const LoopLog&) = delete;

  // Queues a line of this message for this turn's write.
  void queueLine(std::string_view message) { lines_.add(message); }
  // The line is composed once, in place in the turn's batch; the usual one
  // with its room made first, in one step.
  void queueRequestLine(const Request& r) override {
    if (const size_t size = plainRequestLogMessageSize(r); size != 0) {
      lines_.addFilled(size, [&r](char* out) { writePlainRequestLogMessage(out, r); });
      return;
    }
    lines_.addComposed([&r](std::string& text) { appendRequestLogMessage(text, r); });
  }
  void resumeWhenLinesWritten(std::coroutine_handle<> h) override { waiters_.push_back(h); }
  void resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) override;

 private:
  // Rounds of line writing in one turn: as many logged requests as a
  // connection may serve in a turn (Connection::kTurnRequests).
  static constexpr int kLineRounds = 16;

  // Writes the turn's lines and resumes their requests; true when lines or
  // their requests are left for the next turn.
  bool endTurn();

  std::shared_ptr<EventLoop::PostLink> link_;
  LineBatch lines_;
  std::vector<std::coroutine_handle<>> waiters_;
  std::vector<std::coroutine_handle<>> resuming_;
};

}  // namespace tovrin
