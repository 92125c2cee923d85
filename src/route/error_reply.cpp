/*
 * Records an error reply in the response writer: header fields first, then the status, then the
 * body if there is one.
 */
#include "route/error_reply.h"

#include <string>

#include "http/response.h"

namespace tovrin {

void errorReply(ResponseWriter& w, std::string_view text, int code, unsigned flags) {
  HeaderFields h = w.header();
  if (flags & kErrorCloseEmpty) {
    h.set(kConnection, "close");
    w.writeHeader(code);
    return;
  }
  if (flags & kErrorDropFileFields) {
    h.del("Cache-Control");
    h.del("Content-Encoding");
    h.del("Etag");
    h.del("Last-Modified");
  }
  // A length already set for another body would not match the text written below.
  h.del("Content-Length");
  h.set(kContentType, "text/plain; charset=utf-8");
  h.set(kXContentTypeOptions, "nosniff");
  w.writeHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

}  // namespace tovrin
