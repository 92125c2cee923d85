#pragma once
// One client connection: the loop of reading a request, serving it and
// sending the reply, over a stream (a socket on the server, bytes in memory in
// tests). Idle, it holds no read buffer: reads go into a per-thread buffer and
// only a remainder (a partial or pipelined request) is kept. What it keeps of
// an unfinished header block counts against the server's budget.
#include <span>
#include <string>

#include "io/header_budget.h"
#include "io/read_buffer.h"
#include "io/stream.h"
#include "io/task.h"
#include "route/request_cycle.h"
#include "route/service.h"

namespace tovrin {

class Connection {
 public:
  // `service` and `budget` outlive the connection.
  Connection(Stream& stream, Turns& turns, const Service& service, HeaderBudget& budget, std::string peer)
      : stream_(stream), turns_(turns), service_(service), budget_(budget), peer_(std::move(peer)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection is closed. Never fails: a failure
  // while serving is logged (panicLine) and closes the connection.
  Task<void> run();

 private:
  Task<void> serveAll();
  // Reads, handles and answers one request; false once the connection is
  // closed. `got`: bytes just read into the thread's buffer.
  Task<bool> serveOne(size_t got);
  // Reads what is available into the thread's buffer; 0 at end of stream or
  // on failure.
  Task<size_t> readSome();
  Task<bool> sendSegments(std::span<const BodySegment> segments);
  // Sends a reply whose body a producer makes after the handler.
  Task<bool> sendProduced(ResponseWriter& w, SteppedFraming& framing);
  // Reads and throws away `n` bytes of body; false when the stream ends first.
  Task<bool> discardBytes(int64_t n);
  // Reads and drops what the cycle says of an unread body.
  Task<BodyOutcome> discardBody(const RequestCycle::UnreadBody& unread);
  Task<void> lingeringClose();

  Stream& stream_;
  Turns& turns_;
  const Service& service_;
  HeaderBudget& budget_;
  std::string peer_;
  ReadBuffer in_;  // unread input; empty between requests in the usual case
  bool afterPost_ = false;
};

// The text form of a failure while serving a request, as the connection logs
// it: "http: panic serving PEER: WHAT\nBACKTRACE" with the backtrace cut to
// 65536 bytes.
std::string panicLine(const std::string& peer, const std::string& what, const std::string& backtrace);

}  // namespace tovrin
