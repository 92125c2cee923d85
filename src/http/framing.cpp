#include "http/framing.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>

#include "http/ascii.h"

namespace tovrin {

namespace {

// Writes the header block into memory sized beforehand to a bound of its
// length, so that no piece pays for a capacity check and a call of its own.
class BlockWriter {
 public:
  explicit BlockWriter(char* p) : p_(p) {}

  void put(std::string_view s) {
    copyBytes(p_, s.data(), s.size());
    p_ += s.size();
  }
  // A literal: a copy of a size fixed when compiled.
  template <size_t N>
  void put(const char (&literal)[N]) {
    std::memcpy(p_, literal, N - 1);
    p_ += N - 1;
  }

  // At most name.size() + value.size() + 4 bytes.
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    clean(value);
    put("\r\n");
  }

  // The same for a value known to need no cleaning (ServerValue): it is
  // written as it stands, which is what clean() would write of it.
  void plainField(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }

  // At most 20 bytes.
  void number(int64_t n) {
    auto [end, ec] = std::to_chars(p_, p_ + 20, n);
    p_ = end;
  }

  char* end() const { return p_; }

 private:
  // Most pieces of a header block are names and values of a few dozen bytes,
  // copied here without a call: two overlapping loads and stores of a fixed
  // size cover every length up to twice that size. Longer pieces go to
  // memcpy.
  static void copyBytes(char* to, const char* from, size_t n) {
    if (n >= 16) {
      if (n > 32) {
        std::memcpy(to, from, n);
        return;
      }
      copyPair<16>(to, from, n);
    } else if (n >= 8) {
      copyPair<8>(to, from, n);
    } else if (n >= 4) {
      copyPair<4>(to, from, n);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  // Copies n bytes, K <= n <= 2K: the first K and the last K.
  template <size_t K>
  static void copyPair(char* to, const char* from, size_t n) {
    char head[K], tail[K];
    std::memcpy(head, from, K);
    std::memcpy(tail, from + n - K, K);
    std::memcpy(to, head, K);
    std::memcpy(to + n - K, tail, K);
  }

  void clean(std::string_view value) {
    // CR and LF inside a value go out as blanks, so a value can never end
    // the field line early; leading and trailing blanks and tabs are dropped.
    size_t b = 0, e = value.size();
    while (b < e && isOwsOrLineEnd(static_cast<unsigned char>(value[b]))) ++b;
    while (e > b && isOwsOrLineEnd(static_cast<unsigned char>(value[e - 1]))) --e;
    if (b < e) {
      const std::string_view kept = value.substr(b, e - b);
      char* start = p_;
      put(kept);
      if (std::memchr(kept.data(), '\r', kept.size()) != nullptr ||
          std::memchr(kept.data(), '\n', kept.size()) != nullptr) {
        for (char* q = start; q < p_; ++q) {
          if (*q == '\r' || *q == '\n') *q = ' ';
        }
      }
    }
  }

  char* p_;
};

// The memory of a header block, kept by the thread from one reply to the
// next: a reply's block is made when its handler is done and is sent at
// once, so one block's memory serves the thread's replies one after the
// other, and most replies allocate none for their block. Only memory of a
// usual block's size is kept.
constexpr size_t kKeptBlockCapacity = 4096;

std::string& spareBlock() {
  thread_local std::string spare;
  return spare;
}

// Memory for a block of at most `size` bytes: the thread's kept memory when
// it is large enough (a rare larger block leaves it for the next reply).
// The kept memory comes with the bytes of the last block still in it: the
// caller sizes the block and writes all of it, so only what is beyond the
// last block's size is filled first. Memory moves (the spare is left empty
// either way), it is never swapped.
std::string takeBlockMemory(size_t size) {
  std::string block;
  if (spareBlock().capacity() >= size) block = std::move(spareBlock());
  else
    block.reserve(size);
  return block;
}

void keepBlockMemory(BodySegments& segments) {
  if (segments.empty() || segments.front().isFile()) return;
  std::string& bytes = segments.front().bytes;
  std::string& spare = spareBlock();
  if (bytes.capacity() <= kKeptBlockCapacity && bytes.capacity() > spare.capacity()) spare = std::move(bytes);
}

void appendNumber(std::string& out, int64_t n, int base = 10) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

Persistence decidePersistence(const Request& req, const HeaderBlockPlan& plan, const UnreadBodyOutcome& body) {
  // The usual request: HTTP/1.1 with no body and no Connection field, a
  // reply with none either and a framing of its own. No rule below closes
  // it or adds a Connection field (each needs one of these to be otherwise),
  // so it stays open as it is. Rule: a new reason to close that such a
  // request can have is tested here too.
  constexpr uint64_t connectionBit = Header::nameBit(kConnection.view());
  if (req.atLeast11() && !req.hasBody() && !req.lengthBesideChunked && !req.header.mayHaveAny(connectionBit) &&
      !plan.fields.mayHaveAny(connectionBit) && !plan.closeDelimited && !body.tooLarge && !body.discardFailed &&
      !body.malformed && std::string_view(req.method) != "CONNECT") {
    return Persistence{};
  }
  return decidePersistenceInFull(req, plan, body);
}

Persistence decidePersistenceInFull(const Request& req, const HeaderBlockPlan& plan, const UnreadBodyOutcome& body) {
  const bool http11 = req.atLeast11();
  const std::string_view reqConnection = req.header.value("Connection");
  const std::string_view handlerConnection = plan.fields.value("Connection");
  const bool noBodyReason = req.isHead || !plan.bodyAllowed;
  const bool knownLength = plan.contentLength >= 0;

  bool close = false;
  bool keepAlive10 = false;
  if (!http11) {
    if (!headerValueHasToken(reqConnection, "keep-alive")) close = true;
    else if (!knownLength && !noBodyReason)
      close = true;
    else
      keepAlive10 = true;
  }
  if (headerValueHasToken(reqConnection, "close")) close = true;
  if (headerValueHasToken(handlerConnection, "close")) close = true;
  if (std::string_view(req.method) == "CONNECT") close = true;
  // An HTTP/1.0 request with Transfer-Encoding has no trustworthy framing:
  // its body, if any, is not known to have ended, so nothing after it on this
  // connection can be taken as the next request.
  // Likewise a request framed both by chunks and by a length: a proxy in
  // front may have taken a different end of its body, so what follows it may
  // be another client's request or bytes smuggled in as one.
  const bool untrustedFraming = (!http11 && req.header.has("Transfer-Encoding")) || req.lengthBesideChunked;
  if (untrustedFraming) close = true;
  // No handler reads a request body, so a 100-continue body is never asked
  // for; the client may send it anyway, and this connection cannot tell.
  const bool expectUnread = http11 && req.hasBody() && !req.header.value("Expect").empty();
  if (expectUnread) close = true;
  if (body.tooLarge || body.discardFailed || body.malformed) close = true;
  if (plan.closeDelimited) close = true;

  Persistence p;
  p.close = close;
  // Bytes may follow that are never read; a lingering close keeps them from
  // turning the close into a reset that could destroy the reply in transit.
  p.linger = body.tooLarge || body.malformed || (expectUnread && close) || untrustedFraming;
  if (close && plan.status != 101) {
    if (!headerValueHasToken(handlerConnection, "close")) {
      p.dropHandlerConnection = true;
      if (http11 || body.tooLarge) p.connection = "close";
    }
  } else if (keepAlive10 && !plan.fields.has("Connection")) {
    p.connection = "keep-alive";
  }
  return p;
}

namespace {

void appendFramedPieces(const ReplyRecord& reply, BodySegments& out);
void appendFramedEnd(const ReplyRecord& reply, FramedResponse& out);

// Sorts `fields` by name into `order`, stably; `order` holds fields.size()
// pointers.
inline void sortFields(const Header::Fields& fields, const Header::Field** order) {
  auto byName = [](const Header::Field* a, const Header::Field* b) { return nameSortsBefore(a->name, b->name); };
  if (fields.size() <= 16) {
    // A few fields: an insertion sort, stable and without the scratch buffer
    // the library's stable sort asks for.
    for (size_t i = 0; i < fields.size(); ++i) {
      const Header::Field* f = &fields[i];
      size_t j = i;
      for (; j > 0 && byName(f, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = f;
    }
  } else {
    for (size_t i = 0; i < fields.size(); ++i) order[i] = &fields[i];
    std::stable_sort(order, order + fields.size(), byName);
  }
}

// The fields of `header` in name order; sorted as pointers, most replies
// have only a few. Fields kept in that order as they were set
// (Header::inOrder) are taken as they stand: the sort would not move them.
class SortedFields {
 public:
  explicit SortedFields(const Header& header) : all_(header.fields()) {
    if (header.inOrder()) return;
    if (all_.size() > std::size(few_)) {
      many_.reset(new const Header::Field*[all_.size()]);
      order_ = many_.get();
    } else {
      order_ = few_;
    }
    sortFields(all_, order_);
  }
  size_t size() const { return all_.size(); }
  // The position in the header's own list of the i-th field in name order.
  size_t index(size_t i) const { return order_ == nullptr ? i : static_cast<size_t>(order_[i] - all_.data()); }
  const Header::Field& operator[](size_t i) const { return order_ == nullptr ? all_[i] : *order_[i]; }

 private:
  const Header::Fields& all_;
  const Header::Field* few_[16];
  std::unique_ptr<const Header::Field*[]> many_;
  const Header::Field** order_ = nullptr;  // null: the header's own order
};

// At most the status line's length plus what fields() writes for `header`.
size_t statusAndFieldsBound(std::string_view reason, const Header& header) {
  size_t bound = 9 + 4 + reason.size() + 2;
  for (const Header::Field& f : header.fields()) bound += f.name.size() + f.value.size() + 4;
  return bound;
}

void putStatusLine(BlockWriter& bw, bool http11, int code, std::string_view reason) {
  // The usual line is written whole; it is what the lines below make of
  // 200 and its reason.
  if (code == 200 && http11) {
    bw.put("HTTP/1.1 200 OK\r\n");
    return;
  }
  bw.put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  char digits[4] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10), ' '};
  bw.put(std::string_view(digits, 4));
  bw.put(reason);
  bw.put("\r\n");
}

// The fields in name order; a name that is no token could split the header
// block and is left out, and so is Connection when `dropConnection`.
// A value the header knows to need no cleaning is written as it stands.
void putFields(BlockWriter& bw, const Header& header, const SortedFields& fields, bool dropConnection) {
  const bool namesAreTokens = header.namesAreTokens();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Header::Field& f = fields[i];
    if (!namesAreTokens && !isToken(f.name)) continue;
    if (dropConnection && std::string_view(f.name) == "Connection") continue;
    if (header.valueIsPlain(fields.index(i))) bw.plainField(f.name, f.value);
    else
      bw.field(f.name, f.value);
  }
}

// The header block with the pieces produced so far, and the close decision
// but for what only the end of the body tells, into `out`, which holds no
// segments yet.
void frameHeaderBlock(const ReplyRecord& reply, const UnreadBodyOutcome& body, const std::string& date,
                      FramedResponse& out) {
  const Request& req = reply.request();
  // The plan as it stands: fields held with the status (HeldFields) are
  // not in its header, which is then empty. None of them is one that the
  // persistence is decided by.
  const HeaderBlockPlan& plan = reply.planAsItStands();
  const HeldFields& held = reply.heldFields();
  const bool http11 = req.atLeast11();
  const Persistence persistence = decidePersistence(req, plan, body);

  const SortedFields fields(plan.fields);
  const std::string_view reason = statusText(plan.status);
  size_t bound = statusAndFieldsBound(reason, plan.fields);
  for (size_t i = 0; i < held.size(); ++i) bound += held.name(i).size() + held.value(i).size() + 4;
  for (const InterimReply& i : reply.interim()) bound += statusAndFieldsBound(statusText(i.code), i.fields) + 2;
  bound += 6 + date.size() + 2;                     // Date
  bound += 16 + 20 + 2;                             // Content-Length
  bound += 14 + plan.detectedType.size() + 2;       // Content-Type
  bound += 12 + persistence.connection.size() + 2;  // Connection
  bound += 28 + 2;                                  // Transfer-Encoding, end of block
  size_t literalBody = 0;                           // bytes that join the header block in one send
  size_t bodySegments = 0;
  for (size_t p = 0; p < reply.pieceCount(); ++p) {
    for (const BodySegment& s : reply.piece(p)) {
      if (!plan.chunked && !s.isFile()) literalBody += s.bytes.size();
      ++bodySegments;
    }
  }

  std::string headBlock = takeBlockMemory(std::max<size_t>(bound + literalBody, 256));
  headBlock.resize(bound);
  BlockWriter bw(headBlock.data());
  // Interim (1xx) replies go first, each with the fields set when it was
  // sent, but for the ones that would frame a body.
  for (const InterimReply& i : reply.interim()) {
    putStatusLine(bw, http11, i.code, statusText(i.code));
    putFields(bw, i.fields, SortedFields(i.fields), false);
    bw.put("\r\n");
  }
  putStatusLine(bw, http11, plan.status, reason);
  // Held fields are in order, of token names (FieldName) and values that
  // need no cleaning (ServerValue), none of them Connection: what putFields
  // writes of them once they are in the header, in one pass.
  if (held.empty()) putFields(bw, plan.fields, fields, persistence.dropHandlerConnection);
  else
    for (size_t i = 0; i < held.size(); ++i) bw.plainField(held.name(i), held.value(i));
  // The server's own values hold no line end and no blank at either end:
  // they are written as they stand.
  if (!plan.fields.has("Date")) {
    bw.put("Date: ");
    bw.put(date);
    bw.put("\r\n");
  }
  if (plan.contentLength >= 0 && !plan.fields.has("Content-Length") && !held.holdsLength()) {
    bw.put("Content-Length: ");
    bw.number(plan.contentLength);
    bw.put("\r\n");
  }
  if (!plan.detectedType.empty()) bw.plainField("Content-Type", plan.detectedType);
  if (!persistence.connection.empty()) bw.plainField("Connection", persistence.connection);
  if (plan.chunked) bw.put("Transfer-Encoding: chunked\r\n");
  bw.put("\r\n");
  headBlock.resize(static_cast<size_t>(bw.end() - headBlock.data()));

  // Room for the header block, the body segments and the end of the body:
  // most replies fit in the list itself, a longer one is sized once.
  out.segments.reserve(bodySegments + 2);
  out.segments.push_back(BodySegment{std::move(headBlock), nullptr, 0, 0});
  out.close = persistence.close;
  out.linger = persistence.linger;
  appendFramedPieces(reply, out.segments);
}

void appendFramedPieces(const ReplyRecord& reply, BodySegments& out) {
  // The record keeps no pieces for HEAD or for a status without a body.
  const size_t count = reply.pieceCount();
  if (count == 0) return;
  const bool chunked = reply.planAsItStands().chunked;
  // Literal bytes join the segment before them where that is literal too:
  // most replies leave in one send.
  auto literal = [&]() -> std::string& {
    if (out.empty() || out.back().isFile()) out.push_back(BodySegment{});
    return out.back().bytes;
  };
  for (size_t p = 0; p < count; ++p) {
    const std::span<const BodySegment> piece = reply.piece(p);
    if (!chunked) {
      for (const BodySegment& s : piece) {
        if (s.isFile()) out.push_back(s);
        else
          literal().append(s.bytes);
      }
      continue;
    }
    int64_t size = 0;
    for (const BodySegment& s : piece) size += s.size();
    if (size == 0) continue;
    std::string& line = literal();
    appendNumber(line, size, 16);
    line.append("\r\n");
    for (const BodySegment& s : piece) {
      if (s.isFile()) out.push_back(s);
      else
        literal().append(s.bytes);
    }
    literal().append("\r\n");
  }
}

void appendFramedEnd(const ReplyRecord& reply, FramedResponse& out) {
  // A body that was cut short gets no end of its framing: the close tells
  // the client that it is incomplete. (Only a body that is sent is chunked.)
  if (reply.bodyCutShort()) out.close = true;
  else if (reply.planAsItStands().chunked) {
    if (out.segments.empty() || out.segments.back().isFile()) out.segments.push_back(BodySegment{});
    out.segments.back().bytes.append("0\r\n\r\n");
  }
  if (reply.shortOfDeclaredLength()) out.close = true;
}

}  // namespace

FramedResponse frameResponse(const ReplyRecord& reply, const UnreadBodyOutcome& body, const std::string& date) {
  FramedResponse out;
  frameHeaderBlock(reply, body, date, out);
  appendFramedEnd(reply, out);
  return out;
}

const FramedResponse& SteppedFraming::next(ReplyRecord& reply) {
  if (reply.producerPending()) reply.runProducerStep();
  if (!reply.producerPending() && !reply.finished()) reply.finish();
  return take(reply);
}

SteppedFraming::~SteppedFraming() { keepBlockMemory(framed_.segments); }

const FramedResponse& SteppedFraming::take(ReplyRecord& reply) {
  keepBlockMemory(framed_.segments);
  framed_.segments.clear();
  if (!reply.headerProduced()) {
    // Finished without a header block: a producer threw before there was
    // one, and nothing of the reply is sent.
    if (reply.finished()) framed_.close = true;
    return framed_;
  }
  if (!headTaken_) {
    frameHeaderBlock(reply, body_, date_, framed_);
    headTaken_ = true;
  } else {
    appendFramedPieces(reply, framed_.segments);
  }
  // The pieces taken leave the record, but for the last, which go with it.
  if (!reply.producerPending() && reply.finished()) appendFramedEnd(reply, framed_);
  else
    reply.dropPieces();
  return framed_;
}

}  // namespace tovrin
