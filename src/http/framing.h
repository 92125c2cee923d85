#pragma once
// Turns a finished response into the bytes of the wire and decides whether
// the connection stays open. Pure: no socket, no clock beyond the cached Date.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply.h"

namespace tovrin {

// What the connection learned about the request body after the handler.
struct BodyOutcome {
  bool tooLarge = false;       // too much left unread (262144 bytes of data or more, or a chunked body
                               // mostly framing): close, with "Connection: close", lingering
  bool discardFailed = false;  // the rest could not be read (peer gone, malformed chunks): close
  bool malformed = false;      // ... because its chunks are malformed: the peer may still be
                               // sending the rest, so the close lingers
};

// What becomes of the connection after a response, as far as the request,
// the header block and the request body decide it. (A body that ends short of
// its length or its framing closes the connection too; that is known only
// once the response is finished.)
struct Persistence {
  bool close = false;                  // the connection closes after the response
  bool linger = false;                 // ... with a lingering close: unread bytes may follow
  bool dropHandlerConnection = false;  // the handler's Connection field is not sent
  std::string_view connection;         // the Connection value the server adds, or ""
};
Persistence decidePersistence(const Request& req, const HeaderBlockPlan& plan, const BodyOutcome& body);

struct FramedResponse {
  BodySegments segments;  // interim replies, header block, body, in order
  bool close = false;     // close the connection after sending
  bool linger = false;    // shut down sending, wait 500 ms, then close
};

// `date` is the Date value to add when the handler set none.
FramedResponse frameResponse(const ReplyRecord& reply, const BodyOutcome& body, const std::string& date);

// The same in steps, for a body that a producer makes while it is sent
// (ResponseWriter::continueWith). After each step of the record, take()
// frames what is ready to leave and drops it from the record: nothing until
// the header block is produced, then the header block with the pieces so
// far, then each step's new pieces, and after finish() the end of the body.
// Together the steps give the bytes of frameResponse on the finished record.
class SteppedFraming {
 public:
  SteppedFraming(const BodyOutcome& body, std::string date) : body_(body), date_(std::move(date)) {}
  const BodySegments& take(ReplyRecord& reply);
  // Known once the record is finished and its last bytes taken.
  bool close() const { return framed_.close; }
  bool linger() const { return framed_.linger; }

 private:
  BodyOutcome body_;
  std::string date_;
  bool headTaken_ = false;
  FramedResponse framed_;
};

// Runs the rest of a producer's body in memory and frames it as the
// connection would send it, step by step (for tests and diagnostics).
std::string framedSteps(ReplyRecord& reply, const BodyOutcome& body, const std::string& date, bool* close = nullptr);

// The framed bytes with file segments read in (for tests and diagnostics).
std::string flattenSegments(std::span<const BodySegment> segments);

}  // namespace tovrin
