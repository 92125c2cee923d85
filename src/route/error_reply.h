#pragma once
#include <string_view>

namespace tovrin {

class ResponseWriter;

// The text of every 404 that the service answers itself: the router's for a
// path no route takes, and the site's for a file that is not there.
inline constexpr std::string_view kNotFoundText = "404 page not found";

// What sets one error reply apart from the plain one; or-ed together.
enum ErrorReplyFlags : unsigned {
  kErrorPlain = 0,
  // The file handler's: the caching fields of the file it failed to serve
  // ("Cache-Control", "Content-Encoding", "Etag", "Last-Modified") go.
  kErrorDropFileFields = 1u << 0,
  // The server's own refusals: "Connection" "close", and an empty body with
  // no type fields (the text is not sent).
  kErrorCloseEmpty = 1u << 1,
};

// Every error reply of the service (the server's own, the router's and the
// site's) is made here. The plain one: Content-Type "text/plain;
// charset=utf-8", X-Content-Type-Options "nosniff", any Content-Length
// removed, the status, and the text followed by one line feed as the body.
void errorReply(ResponseWriter& w, std::string_view text, int code, unsigned flags = kErrorPlain);

}  // namespace tovrin
