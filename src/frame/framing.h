#pragma once
// Turns a finished response into the bytes of the wire and decides whether
// the connection stays open. Pure: no socket, no clock beyond the cached Date.
#include <string>
#include <vector>

#include "frame/response.h"

namespace tovrin {

// What the connection learned about the request body after the handler.
struct BodyOutcome {
  bool tooLarge = false;       // 262144 bytes or more left unread: close, with "Connection: close"
  bool discardFailed = false;  // the rest could not be read (peer gone, malformed chunks): close
};

struct FramedResponse {
  std::vector<BodySegment> segments;  // interim replies, header block, body, in order
  bool close = false;                 // close the connection after sending
  bool linger = false;                // shut down sending, wait 500 ms, then close
};

// `date` is the Date value to add when the handler set none.
FramedResponse frameResponse(const ResponseWriter& w, const BodyOutcome& body, const std::string& date);

// The same in steps, for a body that a producer makes while it is sent: the
// header block (once the writer has produced it) with the pieces so far, then
// the pieces that left the buffer since, then the end. Together they give the
// bytes of frameResponse on the finished writer.
FramedResponse frameHeaderBlock(const ResponseWriter& w, const BodyOutcome& body, const std::string& date);
void appendFramedPieces(const ResponseWriter& w, std::vector<BodySegment>& out);
// After finish(): the end of the body and the final close decision.
void appendFramedEnd(const ResponseWriter& w, FramedResponse& out);

// The framed bytes with file segments read in (for tests and diagnostics).
std::string flattenSegments(const std::vector<BodySegment>& segments);

}  // namespace tovrin
