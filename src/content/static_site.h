#pragma once
// The static site: every file and directory under a root directory, published
// under a URL prefix, with index pages, generated listings, redirects to the
// canonical slash form, media types, conditional requests and byte ranges.
#include <string>

#include "route/handler.h"

namespace tovrin {

// Takes `prefix` ("/app") off the front of the decoded path and of the raw
// path of the request and passes it to `next`; both paths are put back when
// `next` returns or throws. Answers 404 "404 page not found" itself when the
// prefix cannot be taken off both, which happens when the client
// percent-encoded a character of the prefix.
Handler stripPrefix(std::string prefix, Handler next);

// Serves the tree under `root` ("./web/"), read afresh on every request.
// Files and directories are opened per request and closed when the reply is
// done with them, on every way out.
Handler fileServer(std::string root);

}  // namespace tovrin
