#pragma once
// The request log: one line per routed request, "peer method URL", written
// before the request is served, so it records who asked for what and nothing
// of the outcome.
#include <sys/socket.h>

#include <string>

#include "route/handler.h"
#include "http/request.h"

namespace tovrin {

// Wraps `next`: logs the request, then passes the same writer and request on.
// Throws std::invalid_argument for an empty `next` (chains are built at
// start-up, where a broken chain must stop the process).
Handler middlewareLog(Handler next);

// The message of the line: peer address text, method and URL text, each
// separated by one blank.
std::string requestLogMessage(const Request& r);

// The URL text of the request: the path in the router's percent-encoded form
// and, when the target holds "?", "?" and everything after the first "?".
// An absolute-form target is written as scheme (lower case) "://" host, then
// path and query; its user information is never written.
std::string logUrlText(const Request& r);

// The peer address text: "192.0.2.7:51234" (also for an IPv4-mapped IPv6
// peer), "[2001:db8::1]:40000", "[fe80::1%eth0]:40000". Empty for an address
// family other than IPv4 and IPv6 or a length too short for its family.
std::string peerAddressText(const sockaddr* addr, socklen_t len);

}  // namespace tovrin
