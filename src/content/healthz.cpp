/*
 * Sends a fixed 200 reply without looking at the request.
 */
#include "content/healthz.h"

#include "http/response.h"

namespace tovrin {

void healthz(ResponseWriter& w, Request&) {
  w.header().set(kContentType, "text/html; charset=utf-8");
  w.writeHeader(200);
  w.write("OK");
}

}  // namespace tovrin
