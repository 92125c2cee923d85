#pragma once
#include <functional>

namespace tovrin {

class ResponseWriter;
struct Request;

// A request handler: records its reply into the response writer. A wrapper is
// a handler built from the handler it passes the request on to (`next`).
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace tovrin
