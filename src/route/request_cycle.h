#pragma once
// One request, from the parser's verdict to the framed reply, with no socket
// in it: the server's own replies, the route's chain, the end of the
// handler's part, what becomes of a body nobody read, and the framing. The
// connection drives it and does the reading and sending around it; the
// request-path benchmark and the tests drive it in memory, so all three serve
// a request by the same steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "http/framing.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "route/chain.h"
#include "route/own_replies.h"
#include "route/request_log.h"
#include "route/service.h"

namespace tovrin {

class RequestCycle {
 public:
  // Most bytes of an unread body that are read and thrown away to keep the
  // connection; a body with more left ends the connection instead.
  static constexpr int64_t kMaxUnreadBody = 262144;
  // Most bytes on the wire of an unread chunked body (chunk lines,
  // extensions and trailers with the data) that are read to keep the
  // connection. Ordinary chunks carry a few bytes of framing per kilobyte;
  // a body that is mostly framing (one data byte per chunk line of
  // kilobytes) would otherwise be read for a gigabyte before its data
  // reached kMaxUnreadBody. It ends the connection like a body too large.
  static constexpr int64_t kMaxUnreadWireBytes = 4 * kMaxUnreadBody;

  // The reply to a request the parser refused, and whether the close lingers
  // (the client may still be sending the header block).
  struct Refusal {
    std::string_view reply;
    bool linger = false;
  };
  static Refusal refuse(ParseError error);

  // `req` is complete, its peer set; both outlive the cycle.
  RequestCycle(Request& req, const Service& service) : req_(req), service_(service), reply_(req), writer_(reply_) {}
  RequestCycle(const RequestCycle&) = delete;
  RequestCycle& operator=(const RequestCycle&) = delete;

  // Runs the server's own replies, or routes the request and runs its
  // chain up to the log point. True when the chain has one: the caller then
  // writes the line (withLogLine, or composed in place from request()) and,
  // once it is written, runs serve().
  // False when the request is answered (a chain without a log point has run
  // whole).
  bool start();
  // Hands the request's line to `write`, which must be done with it when it
  // returns.
  template <typename Write>
  void withLogLine(Write&& write) const {
    withRequestLogMessage(req_, std::forward<Write>(write));
  }
  // Runs the chain's handler, after the log point.
  void serve() { chain_->handler(writer_, req_); }
  // Ends the handler's part. A body that a producer makes is finished as it
  // is sent, step by step.
  void endHandler();

  // What of the request body the connection reads and drops before it
  // replies, given what the server's own reply read already.
  struct UnreadBody {
    enum class Rest {
      None,      // nothing is left to read (or none may be read: a 100-continue nobody asked for)
      Drop,      // `dropBytes` more bytes of a body with a length
      Chunked,   // a chunked body, read up to kMaxUnreadBody bytes of data or kMaxUnreadWireBytes in all
      TooLarge,  // kMaxUnreadBody bytes or more: not read, the connection closes
    };
    int64_t ownRead = 0;  // bytes the server's own reply reads and drops first
    Rest rest = Rest::None;
    int64_t dropBytes = 0;
    bool any() const { return ownRead > 0 || rest != Rest::None; }
  };
  UnreadBody unreadBody() const;

  // What the handler recorded, for the connection that sends it.
  ReplyRecord& reply() { return reply_; }
  const Request& request() const { return req_; }
  // The whole reply, for a record whose producer is done (or that has none).
  FramedResponse frame(const UnreadBodyOutcome& body, const std::string& date) const {
    return frameResponse(reply_, body, date);
  }

  // All steps at once, the line written at once and the body read by nobody
  // and not needing to be: for callers off the event loops (the benchmark,
  // tests). A producer's body is made in full.
  FramedResponse runAtOnce(const std::string& date);

 private:
  Request& req_;
  const Service& service_;
  ReplyRecord reply_;
  ResponseWriter writer_;
  OwnReply ownReply_;  // what answerOwnRequest did with the request
  const Chain* chain_ = nullptr;
};

}  // namespace tovrin
