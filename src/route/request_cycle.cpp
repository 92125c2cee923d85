#include "route/request_cycle.h"

#include <utility>

namespace tovrin {

RequestCycle::Refusal RequestCycle::refuse(ParseError error) {
  return Refusal{parseErrorReply(error), error == ParseError::HeaderTooLarge};
}

bool RequestCycle::start() {
  HandOff::Running running(handOff_);
  dispatched_ = dispatchRequest(writer_, req_, handler_);
  return handOff_.next != nullptr;
}

bool RequestCycle::resume() {
  const Handler* next = std::exchange(handOff_.next, nullptr);
  if (next == nullptr) return false;
  HandOff::Running running(handOff_);
  (*next)(writer_, req_);
  return handOff_.next != nullptr;
}

void RequestCycle::endHandler() {
  if (!writer_.producing()) writer_.finish();
}

RequestCycle::UnreadBody RequestCycle::unreadBody() const {
  UnreadBody u;
  if (dispatched_.continueExpected || !req_.hasBody()) return u;
  u.ownRead = dispatched_.bodyRead;
  if (req_.bodyFraming == BodyFraming::Chunked) {
    u.rest = UnreadBody::Rest::Chunked;
  } else if (req_.bodyFraming == BodyFraming::Length) {
    const int64_t rest = req_.contentLength - dispatched_.bodyRead;
    if (rest >= kMaxUnreadBody) {
      u.rest = UnreadBody::Rest::TooLarge;
    } else if (rest > 0) {
      u.rest = UnreadBody::Rest::Drop;
      u.dropBytes = rest;
    }
  }
  return u;
}

FramedResponse RequestCycle::runAtOnce(const std::string& date) {
  for (bool waits = start(); waits; waits = resume()) {
  }
  writer_.finish();
  return frame(BodyOutcome{}, date);
}

}  // namespace tovrin
