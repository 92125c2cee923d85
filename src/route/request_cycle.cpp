/*
 * Takes one request from the choice of who answers it to a framed reply. start() stops at a
 * chain's log point, so the caller can write the line before it calls serve(); runAtOnce() makes
 * the same calls in one go.
 */
#include "route/request_cycle.h"

#include "log/log.h"

namespace tovrin {

RequestCycle::Refusal RequestCycle::refuse(ParseError error) {
  return Refusal{parseErrorReply(error), error == ParseError::HeaderTooLarge};
}

bool RequestCycle::start() {
  ownReply_ = answerOwnRequest(writer_, req_);
  if (ownReply_.answered) return false;
  chain_ = service_.select(writer_, req_);
  // With no chain to run, the reply is already in the writer.
  if (chain_ == nullptr) return false;
  chain_->runBefore(req_);
  if (chain_->logged) return true;
  serve();
  return false;
}

void RequestCycle::endHandler() {
  if (!reply_.producerPending()) reply_.finish();
}

RequestCycle::UnreadBody RequestCycle::unreadBody() const {
  UnreadBody u;
  if (ownReply_.continueExpected || !req_.hasBody()) return u;
  u.ownRead = ownReply_.bodyRead;
  if (req_.bodyFraming == BodyFraming::Chunked) {
    u.rest = UnreadBody::Rest::Chunked;
  } else if (req_.bodyFraming == BodyFraming::Length) {
    const int64_t rest = req_.contentLength - ownReply_.bodyRead;
    // A length of 300000 with 4096 read by the server's own reply leaves 295904, which is too
    // large; exactly 262144 left is too large as well.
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
  // After false, serve() must not run: chain_ may be null, or its handler has already run.
  if (start()) {
    withLogLine([](std::string_view line) { logLine(line); });
    serve();
  }
  reply_.finish();
  reply_.rethrowProducerFailure();
  return frame(UnreadBodyOutcome{}, date);
}

}  // namespace tovrin
