/*
 * Runs a route's chain whole on the calling thread: steps, request line, then handler.
 */
#include "route/chain.h"

#include "log/log.h"
#include "route/request_log.h"

namespace tovrin {

void Chain::runAtOnce(ResponseWriter& w, Request& r) const {
  runBefore(r);
  if (logged) withRequestLogMessage(r, [](std::string_view message) { logLine(message); });
  handler(w, r);
}

}  // namespace tovrin
