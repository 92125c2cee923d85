#pragma once
#include <string_view>

namespace tovrin {

class ResponseWriter;

// The plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", any Content-Length removed, the status,
// and the text followed by one line feed as the body.
void errorReply(ResponseWriter& w, std::string_view text, int code);

}  // namespace tovrin
