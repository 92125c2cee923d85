#pragma once
// A route's chain held as data, with its log point marked: the steps that run
// before the request line is queued, the line, then the handler that serves
// the request. On an event-loop thread the request cycle queues the line with
// the other lines of the loop's turn and goes on with the handler only once
// they are written, so the line is always in the log before its request is
// served; elsewhere the line is written at once.
//
// Only the request log makes a logged chain (middlewareLog). A wrapper placed
// outside the log point is a step: it sees the request and returns, before
// the line is queued; it can neither answer the request nor run anything
// after the rest of the chain, because it is never handed the rest. So the
// composition that would run work after the request is served from outside
// the log point cannot be built: a Handler wrapper does not take a logged
// chain, and a logged chain is no Handler.
#include <functional>
#include <utility>
#include <vector>

#include "route/handler.h"

namespace tovrin {

struct Request;

// Work a step does before the line is queued (the visit count).
using BeforeLog = std::function<void(const Request&)>;

// What the router keeps for a route; a chain without a log point writes no
// line (tests register plain handlers).
struct Chain {
  std::vector<BeforeLog> before;  // outermost first
  bool logged = false;
  Handler handler;  // after the log point

  void runBefore(const Request& r) const {
    for (const BeforeLog& step : before) step(r);
  }
};

class LoggedChain {
 public:
  // Adds a step that runs before the steps already there.
  LoggedChain withStepBefore(BeforeLog step) && {
    chain_.before.insert(chain_.before.begin(), std::move(step));
    return std::move(*this);
  }
  const Chain& chain() const& { return chain_; }
  Chain chain() && { return std::move(chain_); }

 private:
  friend LoggedChain middlewareLog(Handler next);
  explicit LoggedChain(Handler handler) {
    chain_.logged = true;
    chain_.handler = std::move(handler);
  }

  Chain chain_;
};

}  // namespace tovrin
