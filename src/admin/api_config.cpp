/*
 * Counts site requests in a chain step and lets two handlers show or zero that same counter. A
 * separate wrapper checks the peer's address text on each request. It replies 403 and returns
 * before the wrapped handler unless the address is loopback.
 */
#include "admin/api_config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "route/error_reply.h"

namespace tovrin {

LoggedChain apiConfig::middlewareMetricsInc(LoggedChain next) {
  // The step holds a bare pointer to this object, which must outlive the chain.
  return std::move(next).withStepBefore([cfg = this](const Request&) { cfg->fileserverHits.add(1); });
}

void apiConfig::handleMetrics(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  char htmlContent[160];
  int n =
      std::snprintf(htmlContent, sizeof htmlContent,
                    "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited %d times!</p></body></html>",
                    static_cast<int>(fileserverHits.load()));
  // n is the length the whole text needs: at most 105, with an 11-character count, so it stays
  // inside the buffer.
  w.write(std::string_view(htmlContent, n > 0 ? static_cast<size_t>(n) : 0));
}

void apiConfig::handleReset(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  fileserverHits.store(0);
}

bool isLoopbackPeer(std::string_view peer) {
  std::string host;
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:5000" close is 4, so three characters from index 1 give "::1".
    host = std::string(peer.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
    return false;
  }
  size_t colon = peer.rfind(':');
  // With no colon, rfind gives npos and the whole text is the address.
  host = std::string(peer.substr(0, colon));
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

Handler middlewareLoopbackOnly(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!isLoopbackPeer(r.remoteAddr)) {
      errorReply(w, "403 Forbidden", 403);
      return;
    }
    next(w, r);
  };
}

}  // namespace tovrin
