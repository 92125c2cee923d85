#pragma once
// One client connection: the loop of reading a request, serving it and
// sending the reply, over a stream (a socket on the server, bytes in memory in
// tests). Idle, it holds no read buffer: reads go into a per-thread buffer and
// only a remainder (a partial or pipelined request) is kept. What it keeps of
// an unfinished header block counts against the server's budget.
//
// Idle, it holds no coroutine frame either: its owner waits for input
// (co_await nextInput(), which has no frame of its own) before it runs it,
// and run() returns once nothing is left to serve. So what a connection
// waits with between requests is this object, its stream and its owner's
// frame, and the state of a request (its parser, its fields, its cycle)
// exists only while one is served. Its owner's loop, in full:
//
//   while (connection.open()) {
//     co_await connection.nextInput();
//     co_await connection.run();
//   }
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
#include <string_view>
#include <utility>

#include "io/read_buffer.h"
#include "io/socket_address.h"
#include "io/stream.h"
#include "io/task.h"
#include "route/request_cycle.h"
#include "route/service.h"
#include "server/connection_log.h"
#include "server/header_budget.h"

namespace tovrin {

// What the connections of one loop share: its turns and its log, the service
// and the server's budget. One per loop, outliving its connections, so that
// each connection keeps a pointer to it rather than four.
struct ConnectionPlace {
  Turns& turns;
  ConnectionLog& log;
  const Service& service;
  HeaderBudget& budget;
};

class Connection {
 public:
  // `place` outlives the connection.
  Connection(Stream& stream, const ConnectionPlace& place, PeerAddress peer)
      : stream_(stream), place_(place), peer_(std::move(peer)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests that have arrived and those that follow them at
  // once (pipelined, or read in the same turn), until the connection is idle
  // or closed: true when idle (no request begun, no byte of one held), false
  // once closed. Never fails: a failure while serving is logged (panicLine)
  // and closes the connection. Its frame holds a request's state (the
  // parser, the request, the cycle), and is the only frame a request that
  // never waits costs beside its sends: its first read is Stream::recvNow().
  Task<bool> run();
  // The most that one read takes.
  static constexpr size_t kLargestRead = 64 * 1024;
  // co_await nextInput(): the idle connection waits for input, the end of
  // its stream or a failure to read; run() goes on from there.
  auto nextInput() { return stream_.readable(); }
  // False once the connection has closed: run() closes its stream whenever
  // it returns false, and only then.
  bool open() const { return stream_.isOpen(); }

 private:
  // What one connection may do in one turn of its loop before it yields.
  // Large enough that a client which waits for its replies never reaches it
  // (and one which pipelines a few requests at a time seldom does), small
  // enough that a turn stays far below a millisecond per connection.
  static constexpr size_t kTurnRequests = 16;
  static constexpr size_t kTurnBytes = 256 * 1024;

  uint32_t currentTurn() const { return static_cast<uint32_t>(place_.turns.turn()); }
  // Counts work into the connection's share of the current turn.
  void spend(size_t requests, size_t bytes) {
    if (currentTurn() != turn_) {
      turn_ = currentTurn();
      turnRequests_ = 0;
      turnBytes_ = 0;
    }
    turnRequests_ = (turnRequests_ + static_cast<uint32_t>(requests)) & ((1u << kTurnRequestsBits) - 1);
    turnBytes_ = (turnBytes_ + static_cast<uint32_t>(bytes)) & ((1u << kTurnBytesBits) - 1);
  }
  // The share of this turn is spent: co_await place_.turns.nextTurn() before more.
  bool turnSpent() const {
    return currentTurn() == turn_ && (turnRequests_ >= kTurnRequests || turnBytes_ >= kTurnBytes);
  }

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
  // when a send failed or the stream closed meanwhile. A reply without a
  // producer is sent by run() itself, by the same steps as one step here.
  Task<bool> sendReply(ReplyRecord& reply, SteppedFraming& framing);
  // A step's segments: corks the stream for them when they mix file ranges
  // and bytes that follow; true when it did (uncork once they are sent).
  bool corkFor(const BodySegments& ready);
  // Where the sending of a step stands: the segment it is at and how many
  // bytes of that one are out.
  struct SendPlace {
    size_t segment = 0;
    int64_t done = 0;
  };
  enum class Sending { Sent, Failed, MustWait };
  // Sends the segments from `at` on as far as the stream takes them without
  // a wait (no frame): Sent, Failed, or MustWait with `at` where
  // sendRest() goes on.
  Sending sendNow(const BodySegments& ready, SendPlace& at);
  // Sends the segments from `at` on, waiting as the peer takes them.
  Task<bool> sendRest(const BodySegments& ready, SendPlace at);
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

  // Every idle connection keeps these (bench/idle_conns.py measures them):
  // whatever is added here is paid for as many times as there are clients.
  Stream& stream_;
  const ConnectionPlace& place_;
  PeerAddress peer_;
  ReadBuffer in_;  // unread input; empty between requests in the usual case
  // The turn that turnRequests_ and turnBytes_ count, cut to 32 bits: two
  // turns 2^32 apart look alike, which at worst gives a connection a second
  // share once in that many turns.
  uint32_t turn_ = 0;
  // Small counts, in one word with the flag: a turn ends for the connection
  // once it has served kTurnRequests or read kTurnBytes, so they reach at
  // most kTurnRequests and kTurnBytes plus one read (connection.cpp checks
  // that the fields hold that much). The idle connection's frame is 8 bytes
  // smaller for it, a slot of the loop's slab 16.
  static constexpr unsigned kTurnBytesBits = 24;
  static constexpr unsigned kTurnRequestsBits = 7;
  static_assert(kTurnBytes + kLargestRead < (size_t{1} << kTurnBytesBits));
  static_assert(kTurnRequests + 1 < (size_t{1} << kTurnRequestsBits));
  uint32_t turnBytes_ : kTurnBytesBits = 0;
  uint32_t turnRequests_ : kTurnRequestsBits = 0;
  uint32_t afterPost_ : 1 = 0;
};

// The text form of a failure while serving a request, as the connection logs
// it: "http: panic serving PEER: WHAT\nBACKTRACE" with the backtrace cut to
// 65536 bytes.
std::string panicLine(std::string_view peer, const std::string& what, const std::string& backtrace);

}  // namespace tovrin
