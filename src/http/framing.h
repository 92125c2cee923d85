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

// What became of the request body that nobody read, once the connection has
// read and dropped what it could of it after the handler (beside
// BodySegment, which is a piece of the reply's body).
struct UnreadBodyOutcome {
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
Persistence decidePersistence(const Request& req, const HeaderBlockPlan& plan, const UnreadBodyOutcome& body);
// The same, every rule weighed: decidePersistence takes a shortcut for the
// usual keep-alive request, and the tests hold it to this.
Persistence decidePersistenceInFull(const Request& req, const HeaderBlockPlan& plan, const UnreadBodyOutcome& body);

// What the framing gives the connection: the bytes to send, and what becomes
// of the connection once they are sent.
struct FramedResponse {
  BodySegments segments;  // interim replies, header block, body, in order
  bool close = false;     // close the connection after sending
  bool linger = false;    // shut down sending, wait 500 ms, then close
};

// `date` is the Date value to add when the handler set none.
FramedResponse frameResponse(const ReplyRecord& reply, const UnreadBodyOutcome& body, const std::string& date);

// The same in steps, for a reply whose body a producer may still be making
// (ResponseWriter::continueWith); a reply without one is framed whole in its
// first step. Each next() runs the producer's next step and frames what is
// ready to leave, dropping it from the record: nothing until the header
// block is produced, then the header block with the pieces so far, then each
// step's new pieces, and at the end the end of the body. Together the steps
// give the bytes of frameResponse on the finished record. This is the one
// loop that sends a reply: the connection sends each step's segments, the
// tests collect them.
class SteppedFraming {
 public:
  // `date` outlives the framing.
  SteppedFraming(const UnreadBodyOutcome& body, const std::string& date) : body_(body), date_(date) {}
  // The memory of the last step's header block goes back to the thread.
  ~SteppedFraming();
  SteppedFraming(const SteppedFraming&) = delete;
  SteppedFraming& operator=(const SteppedFraming&) = delete;
  const FramedResponse& next(ReplyRecord& reply);
  // True once the segments of the last next() end the reply.
  bool done(const ReplyRecord& reply) const { return !reply.producerPending(); }
  // Known once done: what becomes of the connection (the segments are those
  // of the last step).
  const FramedResponse& outcome() const { return framed_; }

 private:
  const FramedResponse& take(ReplyRecord& reply);

  UnreadBodyOutcome body_;
  const std::string& date_;
  bool headTaken_ = false;
  FramedResponse framed_;
};

}  // namespace tovrin
