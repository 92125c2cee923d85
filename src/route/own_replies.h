#pragma once
// The requests the server answers itself, before the router: an "Expect" it
// refuses, and OPTIONS with the target "*". Everything else goes to the handler.
#include <cstdint>

#include "route/handler.h"

namespace tovrin {

struct Request;
class ResponseWriter;

struct Dispatched {
  bool continueExpected = false;  // a 100-continue body that nobody asked for is never read
  int64_t bodyRead = 0;           // body bytes the server reads and drops for its own reply
};

// Answers `req` itself or calls `handler`; exceptions of the handler pass.
Dispatched dispatchRequest(ResponseWriter& w, Request& req, const Handler& handler);

}  // namespace tovrin
