#pragma once
// One client connection: the loop of reading a request, serving it and
// sending the reply, over a stream (a socket on the server, bytes in memory in
// tests). Idle, it holds no read buffer: reads go into a per-thread buffer and
// only a remainder (a partial or pipelined request) is kept. What it keeps of
// an unfinished header block counts against the server's budget.
//
// A connection takes turns with the others of its loop: once it has served
// kTurnRequests requests or read kTurnBytes bytes in one turn of the loop (a
// client that pipelines, or sends a body to drop, as fast as it can: reads
// then never wait), it lets the loop's other connections run before it goes
// on. Every loop over input counts its work (spend) and yields once the
// share is spent (turnSpent).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "io/read_buffer.h"
#include "io/stream.h"
#include "io/task.h"
#include "route/request_cycle.h"
#include "route/service.h"
#include "server/connection_log.h"
#include "server/header_budget.h"

namespace tovrin {

class Connection {
 public:
  // `turns` and `log` (its loop), `service` and `budget` outlive the connection.
  Connection(Stream& stream, Turns& turns, ConnectionLog& log, const Service& service, HeaderBudget& budget,
             std::string peer)
      : stream_(stream), turns_(turns), log_(log), service_(service), budget_(budget), peer_(std::move(peer)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection is closed. Never fails: a failure
  // while serving is logged (panicLine) and closes the connection.
  Task<void> run();

 private:
  Task<void> serveAll();
  // What one connection may do in one turn of its loop before it yields.
  // Large enough that a client which waits for its replies never reaches it
  // (and one which pipelines a few requests at a time seldom does), small
  // enough that a turn stays far below a millisecond per connection.
  static constexpr size_t kTurnRequests = 16;
  static constexpr size_t kTurnBytes = 256 * 1024;

  // Counts work into the connection's share of the current turn.
  void spend(size_t requests, size_t bytes) {
    if (turns_.turn() != turn_) {
      turn_ = turns_.turn();
      turnRequests_ = 0;
      turnBytes_ = 0;
    }
    turnRequests_ += requests;
    turnBytes_ += bytes;
  }
  // The share of this turn is spent: co_await turns_.nextTurn() before more.
  bool turnSpent() const {
    return turns_.turn() == turn_ && (turnRequests_ >= kTurnRequests || turnBytes_ >= kTurnBytes);
  }

  // Reads, handles and answers one request, in the phases below; false once
  // the connection is closed. `got`: bytes just read into the thread's buffer.
  Task<bool> serveOne(size_t got);

  // Reading the head. The parser and, while the block is unfinished, the
  // share of the budget that what it holds counts against: a block that
  // would stay unfinished with more than the budget allows is refused like
  // one that is too large. A read that completes the block is never refused.
  struct HeadRead {
    HeadRead(HeaderBudget& budget, bool afterPost) : share(budget) { parser.reset(afterPost); }
    RequestParser parser;
    HeaderBudget::Share share;
    RequestParser::Status status = RequestParser::Status::NeedMore;
    bool overBudget = false;
  };
  // The usual head, whole in what has arrived: parsed by the thread's own
  // parser, with nothing of it kept in the request's frame; true when it is
  // complete in `req`. Otherwise nothing has changed, and readHead() takes
  // the same bytes from the start.
  bool takeWholeHead(size_t got, Request& req);
  // Every other head: parses what has arrived, then reads and parses the
  // rest; false when there is none to serve (the peer closed, or the head
  // was refused with the server's own reply and the connection ended).
  Task<bool> readHead(size_t got, Request& req);
  // Parses what has arrived; true when the head is complete in `req`.
  bool startHead(HeadRead& head, size_t got, Request& req);
  void parseBuffered(HeadRead& head, Request& req);
  // The head is complete: its share goes, and the request learns its peer.
  void takeHead(HeadRead& head, Request& req);
  // Answering: the server's own replies, or the route's chain up to its log
  // point; true when the chain has one, its line queued, and the handler
  // runs once the line is written.
  bool answerToLogPoint(RequestCycle& cycle);
  // Sending the reply, step by step where a producer makes its body; false
  // when a send failed or the stream closed meanwhile.
  Task<bool> sendReply(ReplyRecord& reply, SteppedFraming& framing);
  // The keep-alive decision, once the reply is sent: true when the
  // connection serves the next request.
  static bool keepAlive(bool sent, const FramedResponse& framed);
  // Ends the connection after a reply that keepAlive() refused.
  Task<void> closeAfterReply(bool sent, const FramedResponse& framed);

  // Reads what is available into the thread's buffer; 0 at end of stream or
  // on failure.
  Task<size_t> readSome();
  // Reads and throws away `n` bytes of body; false when the stream ends first.
  Task<bool> discardBytes(int64_t n);
  // Reads and drops what the cycle says of an unread body.
  Task<UnreadBodyOutcome> discardBody(const RequestCycle::UnreadBody& unread);
  Task<void> lingeringClose();

  Stream& stream_;
  Turns& turns_;
  ConnectionLog& log_;
  const Service& service_;
  HeaderBudget& budget_;
  std::string peer_;
  ReadBuffer in_;  // unread input; empty between requests in the usual case
  bool afterPost_ = false;
  uint64_t turn_ = 0;  // the turn that turnRequests_ and turnBytes_ count
  size_t turnRequests_ = 0;
  size_t turnBytes_ = 0;
};

// The text form of a failure while serving a request, as the connection logs
// it: "http: panic serving PEER: WHAT\nBACKTRACE" with the backtrace cut to
// 65536 bytes.
std::string panicLine(const std::string& peer, const std::string& what, const std::string& backtrace);

}  // namespace tovrin
