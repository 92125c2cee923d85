#pragma once
#include <functional>

namespace tovrin {

class ResponseWriter;
struct Request;

// A request handler: records its reply into the response writer. A wrapper is
// a handler built from the handler it passes the request on to (`next`); it
// may do work before and after `next`, or answer the request itself. Where a
// chain's request line is written is not a handler's business: see
// route/chain.h.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace tovrin
