#pragma once
// The request log: one line per routed request, "peer method URL", written
// before the request is served, so it records who asked for what and nothing
// of the outcome.
#include <string>
#include <string_view>

#include "http/request.h"
#include "route/chain.h"

namespace tovrin {

// Marks the log point of a chain: the request's line is written, then `next`
// gets the same writer and request (route/chain.h says when). Throws
// std::invalid_argument for an empty `next` (chains are built at start-up,
// where a broken chain must stop the process).
LoggedChain middlewareLog(Handler next);

// Appends the message of `r`'s line (below) to `text`: the form for a line
// composed in place, straight after its time prefix (LineBatch::addComposed).
void appendRequestLogMessage(std::string& text, const Request& r);

// The usual message (a path that is its own escaped form, no scheme) in two
// steps, for a line whose room is made first (LineBatch::addFilled): its
// size, 0 when `r`'s message is not the usual one, and its bytes, written at
// `out`. They are the bytes appendRequestLogMessage() appends.
size_t plainRequestLogMessageSize(const Request& r);
void writePlainRequestLogMessage(char* out, const Request& r);

// Hands the message of `r`'s line to `write`, composed in a buffer of the
// thread's that is kept between requests; `write` must be done with it when
// it returns. The message: peer address text, method and URL text, each
// separated by one blank. The URL text is the path in the router's
// percent-encoded form and, when the target holds "?", "?" and everything
// after the first "?". An absolute-form target is written as scheme (lower
// case) "://" host, then path and query; its user information is never
// written.
void withRequestLogMessage(const Request& r, void (*write)(std::string_view message, void* context), void* context);
template <typename Write>
void withRequestLogMessage(const Request& r, Write&& write) {
  withRequestLogMessage(
      r, [](std::string_view message, void* context) { (*static_cast<Write*>(context))(message); }, &write);
}

}  // namespace tovrin
