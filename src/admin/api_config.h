#pragma once
// The service-wide state record: the visit counter of the site and the
// operations that count, show and reset it.
#include <cstdint>

#include "base/striped_counter.h"
#include "route/chain.h"
#include "route/handler.h"

namespace tovrin {

struct apiConfig {
  // Site requests since start or the last reset. Every event loop counts, so
  // the count is striped: the loops add without sharing a cache line. The add
  // wraps modulo 2^32 in two's complement.
  StripedCounter fileserverHits;

  // Counts every request that reaches `next`, before its line is queued.
  LoggedChain middlewareMetricsInc(LoggedChain next);
  // The one-line HTML page with the count.
  void handleMetrics(ResponseWriter& w, Request& r);
  // Sets the count back to 0; empty plain-text reply.
  void handleReset(ResponseWriter& w, Request& r);
};

// Passes on only requests from a loopback peer (127.0.0.0/8, ::1, and IPv4
// mapped into IPv6, which the peer text already shows in dotted form); every
// other peer gets the plain-text error reply 403 "403 Forbidden".
Handler middlewareLoopbackOnly(Handler next);

// True when the peer address text ("127.0.0.1:5000", "[::1]:5000") names a
// loopback address.
bool isLoopbackPeer(std::string_view peer);

}  // namespace tovrin
