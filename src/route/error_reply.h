#pragma once
#include <string_view>

namespace tovrin {

class ResponseWriter;

// The text of every 404 that the service answers itself: the router's for a
// path no route takes, and the site's for a file that is not there.
inline constexpr std::string_view kNotFoundText = "404 page not found";

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", any Content-Length removed, the status,
// and the text followed by one line feed as the body.
void errorReply(ResponseWriter& w, std::string_view text, int code);

}  // namespace tovrin
