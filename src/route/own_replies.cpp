/*
 * Decides, ahead of routing, whether the server replies itself, and reports through OwnReply what
 * that means for the request body.
 */
#include "route/own_replies.h"

#include <algorithm>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "route/error_reply.h"

namespace tovrin {

namespace {
// Most of the body of an OPTIONS * request that is read and thrown away.
constexpr int64_t kOptionsBodyRead = 4096;
}  // namespace

OwnReply answerOwnRequest(ResponseWriter& w, const Request& req) {
  OwnReply d;
  std::string_view expect = req.header.value("Expect");
  // The comma test refuses lists: "100-continue, x" holds the token but still gets the 417 below,
  // as does a lone "100-continue" on a request without a body.
  d.continueExpected = req.atLeast11() && req.hasBody() && headerValueHasToken(expect, "100-continue") &&
                       expect.find(',') == std::string_view::npos;
  if (!expect.empty() && !d.continueExpected) {
    d.answered = true;
    errorReply(w, "", 417, kErrorCloseEmpty);
  } else if (std::string_view(req.method) == "OPTIONS" && std::string_view(req.target) == "*") {
    d.answered = true;
    w.header().set(kContentLength, "0");
    w.writeHeader(200);
    // A length of 10000 gives 4096 here and one of 100 gives 100; a chunked body leaves 0.
    if (req.bodyFraming == BodyFraming::Length) d.bodyRead = std::min<int64_t>(req.contentLength, kOptionsBodyRead);
  }
  return d;
}

}  // namespace tovrin
