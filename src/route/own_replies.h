#pragma once
// The requests the server answers itself, before the router: an "Expect" it
// refuses, and OPTIONS with the target "*". Everything else goes on to the
// route table.
#include <cstdint>

namespace tovrin {

struct Request;
class ResponseWriter;

struct OwnReply {
  bool answered = false;          // the server's own reply is in the writer
  bool continueExpected = false;  // a 100-continue body that nobody asked for is never read
  int64_t bodyRead = 0;           // body bytes the server reads and drops for its own reply
};

// Answers `req` itself where it is one of those; otherwise writes nothing.
OwnReply answerOwnRequest(ResponseWriter& w, const Request& req);

}  // namespace tovrin
