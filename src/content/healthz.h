#pragma once

namespace tovrin {

class ResponseWriter;
struct Request;

// The readiness check: 200, "text/html; charset=utf-8", body "OK".
void healthz(ResponseWriter& w, Request& r);

}  // namespace tovrin
