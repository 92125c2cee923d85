#include "http/reply.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "http/ascii.h"
#include "http/response.h"
#include "http/sniff.h"

namespace tovrin {

namespace {

bool bodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// A declared Content-Length: a non-negative decimal number, else -1.
int64_t parseDeclaredLength(std::string_view v) {
  // The usual value, digits alone and at most 18 of them, cannot overflow
  // and has nothing to trim: it is read without either check. Anything else
  // is read the general way, which gives the same for such a value.
  if (!v.empty() && v.size() <= 18) {
    int64_t n = 0;
    bool digits = true;
    for (char c : v) {
      if (!isAsciiDigit(static_cast<unsigned char>(c))) {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (digits) return n;
  }
  return parseDecimal(trimOws(v)).value_or(-1);
}

// Splits the first `n` bytes off `seg`, leaving the rest in it.
BodySegment splitFront(BodySegment& seg, int64_t n) {
  BodySegment front;
  if (seg.isFile()) {
    front.file = seg.file;
    front.offset = seg.offset;
    front.length = n;
    seg.offset += n;
    seg.length -= n;
  } else {
    front.bytes = seg.bytes.substr(0, static_cast<size_t>(n));
    seg.bytes.erase(0, static_cast<size_t>(n));
  }
  return front;
}

}  // namespace

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool HeldFields::hold(const HeldNames& names, std::span<const ServerValue> values) {
  count_ = 0;
  bits_ = 0;
  if (values.size() != names.size()) return false;
  size_t at = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string_view value = values[i].view();
    if (value.size() > kValueRoom - at) return false;
    entries_[i] = Entry{static_cast<uint8_t>(at), static_cast<uint8_t>(value.size())};
    if (!value.empty()) std::memcpy(values_ + at, value.data(), value.size());
    at += value.size();
  }
  names_.held = names;
  count_ = static_cast<uint8_t>(values.size());
  bits_ = names.bits();
  return true;
}

bool HeldFields::findPresent(std::string_view name, std::string_view& value) const {
  for (size_t i = 0; i < count_; ++i) {
    const std::string_view held = this->name(i);
    if (held.size() == name.size() && (held == name || equalsIgnoreCase(name, held))) {
      value = this->value(i);
      return true;
    }
  }
  return false;
}

ReplyRecord::ReplyRecord(const Request& request) : request_(request) {}

ReplyRecord::~ReplyRecord() { stopProducer(); }

void ReplyRecord::writeHeader(int code) {
  if (code < 100 || code > 999) throw std::runtime_error("invalid WriteHeader code " + std::to_string(code));
  if (status_ != 0) return;
  if (code <= 199 && code != 101) {
    sendInterim(code);
    return;
  }
  status_ = code;
  // The fields in force are those set until now; later changes are not seen.
  headerLent_ = true;
  plan_.status = code;
  if (const std::string* cl = plan_.fields.get("Content-Length")) {
    declaredLength_ = parseDeclaredLength(*cl);
    if (declaredLength_ < 0) dropPlanField("Content-Length");
  }
}

void ReplyRecord::writeHeader(int code, const HeldNames& names, std::span<const ServerValue> values) {
  if (values.size() != names.size()) throw std::invalid_argument("one value for each held name");
  // Held as they stand only where the status is a final one with a body and
  // nothing was set before it: then the steps of writeHeader(code) below
  // come to the same as they would with the fields set in the header.
  if (status_ == 0 && code >= 200 && code <= 999 && bodyAllowedForStatus(code) && plan_.fields.empty() &&
      held_.hold(names, values)) {
    if (held_.holdsLength()) {
      declaredLength_ = parseDeclaredLength(held_.lengthValue());
      if (declaredLength_ < 0) {
        // The general way drops a length it cannot read: left to it.
        declaredLength_ = -1;
        settleHeldFields();
        writeHeader(code);
        return;
      }
    }
    status_ = code;
    headerLent_ = true;
    plan_.status = code;
    return;
  }
  // The general way: each field set in turn, as Header::set of the list
  // would set them, then the status.
  Header& fields = handlerFields();
  for (size_t i = 0; i < names.size(); ++i) fields.set(FieldName::held(names.name(i)), values[i]);
  writeHeader(code);
}

void ReplyRecord::settleHeldFields() const {
  // Each field of the list as it was given, set in turn into the empty
  // header: the header the general way would have made of it.
  for (size_t i = 0; i < held_.size(); ++i) {
    const ServerField f = held_.field(i);
    plan_.fields.set(f.name, f.value);
  }
  held_.clear();
}

void ReplyRecord::reclaimHeader() {
  if (!held_.empty()) settleHeldFields();
  if (header_) *header_ = plan_.fields;
  else
    header_ = std::make_unique<Header>(plan_.fields);
  headerLent_ = false;
}

void ReplyRecord::dropPlanField(std::string_view name) {
  if (held_.has(name)) settleHeldFields();
  if (!plan_.fields.has(name)) return;
  if (headerLent_) reclaimHeader();
  plan_.fields.del(name);
}

void ReplyRecord::sendInterim(int code) {
  InterimReply reply{code, plan_.fields};
  reply.fields.del("Content-Length");
  reply.fields.del("Transfer-Encoding");
  interim_.push_back(std::move(reply));
}

std::optional<WriteResult> ReplyRecord::admit(int64_t len) {
  if (finished_) return WriteResult{0, true};
  if (status_ == 0) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return WriteResult{0, true};
  if (len == 0) return WriteResult{0, false};
  if (declaredLength_ >= 0 && written_ + len > declaredLength_) return WriteResult{0, true};
  written_ += len;
  return std::nullopt;
}

WriteResult ReplyRecord::write(std::string_view data) {
  const size_t n = data.size();
  if (std::optional<WriteResult> refused = admit(static_cast<int64_t>(n))) return *refused;
  // The usual small write, which fits in what is left of the buffer, joins
  // the bytes buffered before it: a page written line by line costs a
  // segment per buffer, not per line.
  BodySegment seg;
  if (n <= kBufferSize - buffered_) {
    buffered_ += n;
    if (body_.size() > bufferStart_ && !body_.back().isFile()) {
      std::string& bytes = body_.back().bytes;
      // A second write: the buffer will likely fill, so room for it is made once.
      if (bytes.capacity() < kBufferSize) bytes.reserve(kBufferSize);
      bytes.append(data);
    } else {
      seg.bytes.assign(data);
      body_.push_back(std::move(seg));
    }
    return {n, false};
  }
  seg.bytes.assign(data);
  return buffer(std::move(seg));
}

WriteResult ReplyRecord::writeFile(std::shared_ptr<const UniqueFd> file, int64_t offset, int64_t length) {
  // The usual file body: more than the buffer holds, with nothing buffered,
  // to a request that sends a body. buffer() would produce the header block
  // (its sniff window, if any, is the range's first bytes either way) and
  // send the range at once as a piece of its own: the same is done here,
  // with the segment made where it stays.
  if (length > static_cast<int64_t>(kBufferSize) && buffered_ == 0 && !request_.isHead) {
    if (std::optional<WriteResult> refused = admit(length)) return *refused;
    BodySegment& seg = body_.emplace_back();
    seg.file = std::move(file);
    seg.offset = offset;
    seg.length = length;
    if (!produced_) produceHeaderBlock(false, nullptr);
    endPiece();
    return {static_cast<size_t>(length), false};
  }
  BodySegment seg;
  seg.file = std::move(file);
  seg.offset = offset;
  seg.length = length < 0 ? 0 : length;
  return writeSegment(std::move(seg));
}

WriteResult ReplyRecord::writeSegment(BodySegment&& seg) {
  if (std::optional<WriteResult> refused = admit(seg.size())) return *refused;
  return buffer(std::move(seg));
}

WriteResult ReplyRecord::buffer(BodySegment&& seg) {
  const size_t count = static_cast<size_t>(seg.size());
  // The same steps as a buffered writer of kBufferSize bytes: a write that
  // does not fit either goes out directly (empty buffer) or tops the buffer
  // up and flushes it, and the header block is produced at the first flush.
  while (static_cast<size_t>(seg.size()) > kBufferSize - buffered_) {
    if (buffered_ == 0) {
      if (!produced_) produceHeaderBlock(false, &seg);
      if (!request_.isHead) {
        body_.push_back(std::move(seg));
        endPiece();
      }
      return {count, false};
    }
    BodySegment front = splitFront(seg, static_cast<int64_t>(kBufferSize - buffered_));
    buffered_ = kBufferSize;
    body_.push_back(std::move(front));
    flushBuffer();
  }
  buffered_ += static_cast<size_t>(seg.size());
  if (seg.size() > 0) body_.push_back(std::move(seg));
  return {count, false};
}

void ReplyRecord::endPiece() {
  if (pieceCount_ == 0) firstPieceEnd_ = body_.size();
  else
    laterPieceEnds_.push_back(body_.size());
  ++pieceCount_;
  bufferStart_ = body_.size();
}

std::span<const BodySegment> ReplyRecord::piece(size_t index) const {
  const size_t end = index == 0 ? firstPieceEnd_ : laterPieceEnds_.at(index - 1);
  const size_t begin = index == 0 ? 0 : index == 1 ? firstPieceEnd_ : laterPieceEnds_[index - 2];
  return std::span<const BodySegment>(body_.data() + begin, end - begin);
}

void ReplyRecord::flushBuffer() {
  if (!produced_) produceHeaderBlock(false, nullptr);
  if (body_.size() > bufferStart_) {
    if (!request_.isHead) endPiece();
    else
      body_.erase(body_.begin() + static_cast<std::ptrdiff_t>(bufferStart_), body_.end());
  }
  buffered_ = 0;
}

std::string ReplyRecord::sniffWindow(const BodySegment* overflowing) const {
  std::string window;
  auto take = [&](const BodySegment& s) {
    size_t want = kSniffWindow - window.size();
    if (want == 0) return;
    if (!s.isFile()) {
      window.append(s.bytes, 0, std::min(want, s.bytes.size()));
      return;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), s.length));
    size_t old = window.size();
    window.resize(old + n);
    ssize_t got = ::pread(s.file->get(), window.data() + old, n, s.offset);
    window.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  };
  for (size_t i = bufferStart_; i < body_.size(); ++i) take(body_[i]);
  if (overflowing && body_.size() == bufferStart_) take(*overflowing);
  return window;
}

void ReplyRecord::produceHeaderBlock(bool atHandlerEnd, const BodySegment* overflowing) {
  produced_ = true;
  HeaderBlockPlan& p = plan_;
  p.status = status_;
  p.bodyAllowed = bodyAllowedForStatus(status_);
  Header& f = p.fields;
  if (!p.bodyAllowed) {
    dropPlanField("Content-Length");
    dropPlanField("Transfer-Encoding");
    if (status_ == 304) dropPlanField("Content-Type");
  }
  const bool head = request_.isHead;
  // Transfer-Encoding, Trailer and Content-Encoding are never held
  // (HeldFields): the plan's header answers for them alone.
  const std::string_view te = f.value("Transfer-Encoding");
  const bool hasTe = !te.empty();
  if (declaredLength_ >= 0 && p.bodyAllowed) {
    p.contentLength = declaredLength_;
  } else if (atHandlerEnd && !hasTe && !f.has("Trailer") && p.bodyAllowed && (!head || written_ > 0)) {
    p.contentLength = written_;
  }
  if (!planHasType() && f.value("Content-Encoding").empty() && !hasTe && written_ > 0) {
    p.detectedType = std::string(detectContentType(sniffWindow(overflowing)));
  }
  if (p.bodyAllowed && !head && p.contentLength < 0) {
    if (hasTe && headerValueHasToken(te, "identity") && te.find(',') == std::string_view::npos) {
      p.closeDelimited = true;
    } else {
      dropPlanField("Transfer-Encoding");
      if (request_.atLeast11()) p.chunked = true;
      else
        p.closeDelimited = true;
    }
  }
}

void ReplyRecord::continueWith(std::unique_ptr<BodyProducer> producer, size_t stepsNow) {
  producer_ = std::move(producer);
  for (size_t i = 0; i < stepsNow && producer_; ++i) runProducerStep();
}

void ReplyRecord::runProducerStep() {
  if (!producer_) return;
  ResponseWriter w(*this);
  BodyProducer::Step st;
  try {
    st = producer_->step(w);
  } catch (...) {
    // As for a failed handler, what is still buffered is lost; what had
    // left the buffer goes, and the body ends short of its framing.
    producerFailure_ = std::current_exception();
    producer_.reset();
    bodyCutShort_ = true;
    body_.erase(body_.begin() + static_cast<std::ptrdiff_t>(bufferStart_), body_.end());
    buffered_ = 0;
    finished_ = true;
    return;
  }
  if (st == BodyProducer::Step::More) return;
  if (st == BodyProducer::Step::Failed) bodyCutShort_ = true;
  producer_.reset();
}

void ReplyRecord::stopProducer() {
  if (!producer_) return;
  producer_->stop();
  producer_.reset();
}

void ReplyRecord::dropPieces() {
  body_.erase(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(bufferStart_));
  bufferStart_ = 0;
  pieceCount_ = 0;
  firstPieceEnd_ = 0;
  laterPieceEnds_.clear();
}

void ReplyRecord::finish() {
  if (finished_) return;
  while (producer_) runProducerStep();
  if (producerFailure_) return;  // a step threw: nothing more is made of the reply
  if (status_ == 0) writeHeader(200);
  // A body cut short is never given a length that would make it look whole.
  if (!produced_) produceHeaderBlock(!bodyCutShort_, nullptr);
  if (body_.size() > bufferStart_) flushBuffer();
  finished_ = true;
}

bool ReplyRecord::shortOfDeclaredLength() const {
  return declaredLength_ >= 0 && bodyAllowedForStatus(status_) && written_ < declaredLength_ && !request_.isHead;
}

}  // namespace tovrin
