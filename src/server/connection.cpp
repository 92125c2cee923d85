#include "server/connection.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "http/chunked_body.h"
#include "http/framing.h"
#include "http/http_date.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "log/log.h"

namespace tovrin {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Connection's turn counts hold one read past their limit (connection.h).
static_assert(kReadChunk <= Connection::kLargestRead);
constexpr size_t kMaxBacktrace = 65536;

// The read buffer of the loop's thread, shared by all of the loop's
// connections, so that an idle connection holds none. Its rules:
// - The bytes a read put there are valid only until the connection next
//   suspends (co_await on a read, a send, a turn or the log): the loop's other
//   connections read into the same buffer meanwhile.
// - So whatever must outlive that is taken out first: the parser copies what
//   it keeps into the request, and a remainder goes into `in_`.
// - A wait that only drops what it reads (the lingering close) may use it
//   across suspensions, since no byte of it is kept.
char* threadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
  return buf.get();
}

std::string captureBacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out.append(names ? names[i] : "?");
    out.push_back('\n');
  }
  std::free(names);
  return out;
}

}  // namespace

std::string panicLine(std::string_view peer, const std::string& what, const std::string& backtrace) {
  std::string line = "http: panic serving ";
  line.append(peer).append(": ").append(what).append("\n");
  line.append(backtrace, 0, std::min(backtrace.size(), kMaxBacktrace));
  return line;
}

Task<size_t> Connection::readSome() { return stream_.recv(threadBuffer(), kReadChunk); }

bool Connection::corkFor(const BodySegments& ready) {
  // Literal bytes followed by more of the reply go with MSG_MORE, but
  // sendfile(2) takes no such flag: a file range followed by more bytes
  // (the parts of a multipart reply) would leave in a packet of its own.
  // Corking the socket for such a reply sends it in as few packets as it
  // fills.
  bool cork = false;
  for (size_t i = 0; i + 1 < ready.size() && !cork; ++i) cork = ready[i].isFile();
  if (cork) stream_.cork(true);
  return cork;
}

Connection::Sending Connection::sendNow(const BodySegments& ready, SendPlace& at) {
  // On locals: `at` is written only where a wait must come first.
  const size_t count = ready.size();
  int64_t done = at.done;
  for (size_t i = at.segment; i < count; ++i, done = 0) {
    const BodySegment& s = ready[i];
    int64_t size, n;
    if (s.isFile()) {
      size = s.length - done;
      n = stream_.sendFileNow(s.file->get(), s.offset + done, size);
      if (n == Stream::kFileSendFailed) return Sending::Failed;
    } else {
      const size_t from = static_cast<size_t>(done);
      size = static_cast<int64_t>(s.bytes.size() - from);
      const size_t sent = stream_.sendNow(s.bytes.data() + from, s.bytes.size() - from, i + 1 < count);
      if (sent == Stream::kSendFailed) return Sending::Failed;
      n = static_cast<int64_t>(sent);
    }
    if (n < size) {
      at = SendPlace{i, done + n};
      return Sending::MustWait;
    }
  }
  return Sending::Sent;
}

Task<bool> Connection::sendRest(const BodySegments& ready, SendPlace at) {
  // (A flag rather than a co_return in the loop: see run().)
  bool sent = true;
  for (; at.segment < ready.size() && sent; ++at.segment, at.done = 0) {
    const BodySegment& s = ready[at.segment];
    const bool more = at.segment + 1 < ready.size();
    const size_t done = static_cast<size_t>(at.done);
    sent = s.isFile() ? co_await stream_.sendFile(s.file->get(), s.offset + at.done, s.length - at.done)
                      : co_await stream_.send(s.bytes.data() + done, s.bytes.size() - done, more);
  }
  co_return sent;
}

Task<bool> Connection::sendReply(ReplyRecord& reply, SteppedFraming& framing) {
  // A reply with a producer is made step by step and each step's pieces
  // leave before the next is made, so a client that reads slowly holds one
  // step's bytes here besides what the kernel buffers. Between steps the
  // loop serves its other connections. Any other reply leaves in one step,
  // which run() sends itself by the same steps as each step here: keep the
  // two alike.
  for (;;) {
    const bool stepped = reply.producerPending();
    const BodySegments& ready = framing.next(reply).segments;
    // A line the step logged (a directory that stopped being readable) is
    // out before the step's bytes.
    if (stepped) co_await place_.log.logged(takeOwedLogTicket());
    const bool cork = corkFor(ready);
    SendPlace at;
    const Sending now = sendNow(ready, at);
    bool sent = now == Sending::Sent;
    if (now == Sending::MustWait) sent = co_await sendRest(ready, at);
    if (cork) stream_.cork(false);
    // A step that threw, inside the handler or since: what had left the
    // buffer is out, and the failure goes on to run(), which logs it and
    // ends the connection.
    reply.rethrowProducerFailure();
    if (!sent) break;
    if (framing.done(reply)) co_return true;
    co_await place_.turns.nextTurn();
    if (!stream_.isOpen()) break;
  }
  reply.stopProducer();
  co_return false;
}

Task<bool> Connection::discardBytes(int64_t n) {
  int64_t fromBuffer = std::min<int64_t>(n, static_cast<int64_t>(in_.size()));
  in_.consume(static_cast<size_t>(fromBuffer));
  n -= fromBuffer;
  while (n > 0) {
    if (turnSpent()) co_await place_.turns.nextTurn();
    size_t got = co_await readSome();
    if (got == 0) co_return false;
    spend(0, got);
    if (static_cast<int64_t>(got) > n) {
      // The rest belongs to the next request.
      in_.assign(threadBuffer() + n, got - static_cast<size_t>(n));
      n = 0;
    } else {
      n -= static_cast<int64_t>(got);
    }
  }
  co_return true;
}

Task<UnreadBodyOutcome> Connection::discardBody(const RequestCycle::UnreadBody& unread) {
  using Rest = RequestCycle::UnreadBody::Rest;
  UnreadBodyOutcome out;
  if (unread.ownRead > 0 && !co_await discardBytes(unread.ownRead)) {
    out.discardFailed = true;
    co_return out;
  }
  switch (unread.rest) {
    case Rest::None: co_return out;
    case Rest::TooLarge: out.tooLarge = true; co_return out;
    case Rest::Drop:
      if (!co_await discardBytes(unread.dropBytes)) out.discardFailed = true;
      co_return out;
    case Rest::Chunked: break;
  }
  // The decoder stops where the body's data, or its bytes on the wire with
  // the chunk lines, extensions and trailers, reach their limit, whether or
  // not the body ends there: how the bytes happened to arrive must not decide
  // whether the connection stays.
  ChunkedBodyDecoder decoder(static_cast<uint64_t>(RequestCycle::kMaxUnreadBody),
                             static_cast<uint64_t>(RequestCycle::kMaxUnreadWireBytes));
  uint64_t data = 0;
  for (;;) {
    size_t consumed = 0;
    const ChunkedBodyDecoder::Status st = decoder.feed(in_.view(), consumed, data);
    in_.consume(consumed);
    switch (st) {
      case ChunkedBodyDecoder::Status::Done: co_return out;
      case ChunkedBodyDecoder::Status::TooLarge: out.tooLarge = true; co_return out;
      case ChunkedBodyDecoder::Status::Error:
        // What follows the malformed framing is never read.
        out.discardFailed = true;
        out.malformed = true;
        co_return out;
      case ChunkedBodyDecoder::Status::NeedMore: break;
    }
    if (turnSpent()) co_await place_.turns.nextTurn();
    size_t got = co_await readSome();
    if (got == 0) {
      out.discardFailed = true;
      co_return out;
    }
    spend(0, got);
    in_.append(threadBuffer(), got);
  }
}

Task<void> Connection::lingeringClose() {
  in_.release();
  co_await stream_.lingeringClose(std::span<char>(threadBuffer(), kReadChunk));
}

Task<bool> Connection::run() {
  // Every failure that ends the connection early comes here, wherever it was
  // thrown: in the handler, in a step of a reply made after it, in the
  // framing, or growing the read buffer. It is logged with the panic line and
  // ends this connection only; what had left stays sent, the rest is lost.
  std::string what, backtrace;
  bool failed = false;
  bool idle = false;
  try {
    // One request a round, in the phases below, each a function of its own;
    // what waits is awaited here, so that a request that never waits costs
    // no coroutine frame beside this one (and its reads and sends).
    // (Written so: g++ 12 miscompiles a `for (;;)` coroutine loop with a
    // co_return inside.)
    bool serving = true;
    while (serving) {
      serving = false;
      size_t got = 0;
      if (in_.empty()) {
        // The idle wait has ended (or a request follows one that was
        // served), so the read seldom waits: a frame for it only if it must.
        got = stream_.recvNow(threadBuffer(), kReadChunk);
        if (got == Stream::kWouldWait) got = co_await readSome();
        if (got == 0) {
          stream_.close();
          break;
        }
      }
      spend(1, got);

      Request req;
      if (!takeWholeHead(got, req) && !co_await readHead(got, req)) break;

      RequestCycle cycle(req, place_.service);
      if (answerToLogPoint(cycle)) {
        co_await place_.log.linesWritten();
        cycle.serve();
      }
      cycle.endHandler();
      // A line the handler logged (a directory that cannot be read) is out
      // before its reply.
      co_await place_.log.logged(takeOwedLogTicket());

      UnreadBodyOutcome body;
      if (const RequestCycle::UnreadBody unread = cycle.unreadBody(); unread.any()) body = co_await discardBody(unread);
      SteppedFraming framing(body, currentHttpDate());
      ReplyRecord& reply = cycle.reply();
      bool sent = false;
      if (reply.producerPending()) {
        sent = co_await sendReply(reply, framing);
      } else {
        // A reply without a producer is one step, sent as sendReply() sends
        // each of its steps (keep the two alike). Here it costs no frame of
        // its own, nor one for a send that goes at once, which is the usual
        // one: a frame only for what must wait.
        const BodySegments& ready = framing.next(reply).segments;
        const bool cork = corkFor(ready);
        SendPlace at;
        const Sending now = sendNow(ready, at);
        sent = now == Sending::Sent;
        if (now == Sending::MustWait) sent = co_await sendRest(ready, at);
        if (cork) stream_.cork(false);
        reply.rethrowProducerFailure();
      }
      if (!keepAlive(sent, framing.outcome())) {
        co_await closeAfterReply(sent, framing.outcome());
        break;
      }
      afterPost_ = std::string_view(req.method) == "POST";
      // A client that pipelines has its requests served in order, but no
      // more of them in one turn than its share.
      if (turnSpent()) co_await place_.turns.nextTurn();
      // Idle once nothing of a request is held: the wait for the next one is
      // the owner's, with no frame of this one.
      idle = in_.empty();
      serving = !idle;
    }
  } catch (const std::exception& e) {
    failed = true;
    what = e.what();
    backtrace = captureBacktrace();
  } catch (...) {
    failed = true;
    what = "unknown exception";
    backtrace = captureBacktrace();
  }
  if (idle) co_return true;
  if (failed) {
    in_.release();
    logLine(panicLine(peer_.text(), what, backtrace));
    stream_.close();
  }
  // The connection ends once the lines it logged have left, so none of them
  // waits in the log's backlog without a connection that waits for it.
  co_await place_.log.logged(takeOwedLogTicket());
  co_return false;
}

bool Connection::startHead(HeadRead& head, size_t got, Request& req) {
  if (got > 0 && in_.empty()) {
    // The usual case: the whole request arrived in one read and is parsed
    // straight from the thread's buffer; only what follows it is kept.
    const char* buf = threadBuffer();
    head.status = head.parser.parse(std::string_view(buf, got), req);
    if (head.status == RequestParser::Status::Complete) {
      in_.assign(buf + head.parser.consumed(), got - head.parser.consumed());
    } else if (head.status == RequestParser::Status::NeedMore) {
      head.overBudget = !head.share.cover(got);
      if (!head.overBudget) in_.assign(buf, got);
    }
  } else {
    if (got > 0) in_.append(threadBuffer(), got);
    parseBuffered(head, req);
  }
  if (head.status != RequestParser::Status::Complete) return false;
  takeHead(head, req);
  return true;
}

void Connection::parseBuffered(HeadRead& head, Request& req) {
  // The head is taken out of the buffer once it is complete, and an
  // unfinished one is what the share must cover.
  head.status = head.parser.parse(in_.view(), req);
  if (head.status == RequestParser::Status::Complete) in_.consume(head.parser.consumed());
  else if (head.status == RequestParser::Status::NeedMore)
    head.overBudget = !head.share.cover(in_.size());
}

bool Connection::takeWholeHead(size_t got, Request& req) {
  // A parser is some 800 bytes: kept in the frame of every request, it would
  // make each request's frame that much larger while it waits for its log
  // line. A parser on the stack serves every head that is complete when it
  // is first parsed, which no suspension can interrupt; one that is not is
  // parsed again, from its first byte, by a parser of its own in readHead().
  RequestParser parser;
  std::string_view bytes;
  if (got > 0 && in_.empty()) bytes = std::string_view(threadBuffer(), got);
  else if (got == 0 && !in_.empty())
    bytes = in_.view();
  else
    return false;
  parser.reset(afterPost_);
  if (parser.parse(bytes, req) != RequestParser::Status::Complete) return false;
  const size_t consumed = parser.consumed();
  if (got > 0 && consumed == got) {
    // Nothing follows the head, the usual case: the buffer ends as
    // assign(..., 0) and trim() below would leave it, empty and with no
    // storage, without the calls.
    if (in_.capacity() != 0) in_.release();
  } else {
    if (got > 0) in_.assign(bytes.data() + consumed, got - consumed);
    else
      in_.consume(consumed);
    in_.trim();
  }
  // The connection's own text: it outlives the request (request.h).
  req.remoteAddr = peer_.text();
  return true;
}

Task<bool> Connection::readHead(size_t got, Request& req) {
  HeadRead head(place_.budget, afterPost_);
  if (startHead(head, got, req)) co_return true;
  while (head.status == RequestParser::Status::NeedMore && !head.overBudget) {
    size_t more = co_await readSome();
    if (more == 0) {
      stream_.close();
      co_return false;
    }
    spend(0, more);
    in_.append(threadBuffer(), more);
    parseBuffered(head, req);
  }
  if (head.overBudget || head.status == RequestParser::Status::Error) {
    head.share.release();
    const RequestCycle::Refusal refusal =
        RequestCycle::refuse(head.overBudget ? ParseError::HeaderTooLarge : head.parser.error());
    co_await stream_.send(refusal.reply.data(), refusal.reply.size(), false);
    if (refusal.linger) co_await lingeringClose();
    else
      stream_.close();
    co_return false;
  }
  takeHead(head, req);
  co_return true;
}

void Connection::takeHead(HeadRead& head, Request& req) {
  head.share.release();
  // A large block is taken into the request's fields now: its buffer goes,
  // and an empty one is not kept at all.
  in_.trim();
  req.remoteAddr = peer_.text();
}

bool Connection::answerToLogPoint(RequestCycle& cycle) {
  if (!cycle.start()) return false;
  // The log point: the line joins the turn's lines, and the request is
  // served once they are written.
  place_.log.queueRequestLine(cycle.request());
  return true;
}

bool Connection::keepAlive(bool sent, const FramedResponse& framed) { return sent && !framed.close; }

Task<void> Connection::closeAfterReply(bool sent, const FramedResponse& framed) {
  if (sent && framed.linger) co_await lingeringClose();
  else
    stream_.close();
}

}  // namespace tovrin
