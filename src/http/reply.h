#pragma once
// The reply record: what a handler's writer (http/response.h) has recorded of
// one reply, applying the buffering rules of the wire exactly, but in memory:
// nothing here touches a socket. Only the request cycle, the framing and the
// connection hold a record; a handler holds the writer, which is its face.
//
// Body bytes go into a buffer of 2048 bytes. The header block is produced when
// a write does not fit into what is left of the buffer, or when the handler
// ends; that moment decides between a computed Content-Length and chunked (or,
// for HTTP/1.0, close-delimited) framing. Each piece that leaves the buffer
// after that moment is one chunk.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/inline_vector.h"
#include "base/unique_fd.h"
#include "http/header.h"
#include "http/request.h"

namespace tovrin {

// One piece of body: literal bytes, or a range of an open file that the
// connection sends with sendfile(2).
struct BodySegment {
  std::string bytes;
  std::shared_ptr<const UniqueFd> file;
  int64_t offset = 0;
  int64_t length = 0;

  bool isFile() const { return file != nullptr; }
  int64_t size() const { return isFile() ? length : static_cast<int64_t>(bytes.size()); }
};

// The segments of one reply: most have a header block, a body of one or two
// segments and the end of the body, held in the list itself.
using BodySegments = InlineVector<BodySegment, 4>;

class BodyProducer;
class ResponseWriter;

struct WriteResult {
  size_t count = 0;     // bytes accepted
  bool failed = false;  // the write was refused (no body allowed, beyond the declared length)
};

// An interim (1xx) reply: its code and the fields set when it was sent, but
// for Content-Length and Transfer-Encoding.
struct InterimReply {
  int code = 0;
  Header fields;
};

// What the header block carries, fixed at the moment it is produced; the
// persistence decision is added when the response is finished (http/framing.h).
struct HeaderBlockPlan {
  int status = 200;
  Header fields;                // the handler's fields at that moment, cleaned
  bool bodyAllowed = true;      // not 1xx, 204 or 304
  int64_t contentLength = -1;   // declared or computed; -1 unknown
  bool chunked = false;         // Transfer-Encoding: chunked is added
  bool closeDelimited = false;  // the body ends with the close (1.0, or identity)
  std::string detectedType;     // Content-Type detected from the body, or ""
};

// The names of fields a handler sets together with its status
// (ResponseWriter's writeHeader with names and values), checked when the
// code is compiled: names written into the code, at most four, in the
// framing's order with no name twice, and none of the fields the framing or
// the record decide by besides Content-Length and Content-Type (Connection,
// Content-Encoding, Date, Trailer, Transfer-Encoding): whatever reads those
// finds them absent among held fields as it would in the header.
class HeldNames {
 public:
  static constexpr size_t kMaxFields = 4;

  template <typename... Names>
  consteval explicit HeldNames(Names... names) : names_{names.view()...}, count_(sizeof...(Names)) {
    static_assert(sizeof...(Names) > 0 && sizeof...(Names) <= kMaxFields);
    for (size_t i = 0; i < count_; ++i) {
      const std::string_view n = names_[i];
      if (i > 0 && !nameSortsBefore(names_[i - 1], n)) throw "held names must be in order, each once";
      for (std::string_view never : {"Connection", "Content-Encoding", "Date", "Trailer", "Transfer-Encoding"}) {
        if (n == never) throw "a name the framing decides by is never held";
      }
      bits_ |= Header::nameBit(n);
      if (n == kContentLength.view()) lengthAt_ = static_cast<uint8_t>(i);
      if (n == kContentType.view()) typeAt_ = static_cast<uint8_t>(i);
    }
  }
  size_t size() const { return count_; }
  std::string_view name(size_t i) const { return names_[i]; }
  uint64_t bits() const { return bits_; }  // Header::nameBit of each name, or-ed

 private:
  friend class HeldFields;
  std::string_view names_[kMaxFields];
  uint64_t bits_ = 0;
  uint8_t count_ = 0;
  uint8_t lengthAt_ = kMaxFields;  // the index of Content-Length, kMaxFields when none
  uint8_t typeAt_ = kMaxFields;    // the same for Content-Type
};

// Fields given with the status under HeldNames, held in the record as they
// stand: the names, and the values copied into room of the record's own. No
// string is made for them, and none is given back when the reply goes; the
// framing writes them in one pass. Values that do not fit the room go into
// the header as set() puts them.
class HeldFields {
 public:
  static constexpr size_t kMaxFields = HeldNames::kMaxFields;
  static constexpr size_t kValueRoom = 128;

  // Holds `values` under `names` (one each) when they fit; false (and
  // nothing held) otherwise.
  bool hold(const HeldNames& names, std::span<const ServerValue> values);
  void clear() {
    count_ = 0;
    bits_ = 0;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  std::string_view name(size_t i) const { return names_.held.name(i); }
  std::string_view value(size_t i) const { return std::string_view(values_ + entries_[i].at, entries_[i].size); }
  // True when `name` (compared without regard to case) is held; its value
  // goes to `value`. The test of the name's bit is inline: most names asked
  // for are not held.
  bool find(std::string_view name, std::string_view& value) const {
    return (bits_ & Header::nameBit(name)) != 0 && findPresent(name, value);
  }
  bool has(std::string_view name) const {
    std::string_view v;
    return find(name, v);
  }
  // Content-Length and Content-Type, which the record and the framing ask
  // about for every reply, found when the names were compiled.
  bool holdsLength() const { return count_ != 0 && names_.held.lengthAt_ < count_; }
  bool holdsType() const { return count_ != 0 && names_.held.typeAt_ < count_; }
  std::string_view lengthValue() const { return holdsLength() ? value(names_.held.lengthAt_) : std::string_view(); }
  // Field `i` as it was given.
  ServerField field(size_t i) const { return {FieldName::held(name(i)), ServerValue::made(value(i))}; }

 private:
  // Left unmade until hold() fills them: a record is made for every
  // request, and most hold nothing.
  struct Entry {
    uint8_t at;
    uint8_t size;
  };
  bool findPresent(std::string_view name, std::string_view& value) const;

  // A copy of the names given (they may be a handler's local constant),
  // made only by hold(): a plain member would be made with every record.
  union Names {
    Names() {}
    HeldNames held;
  } names_;
  Entry entries_[kMaxFields];
  uint64_t bits_ = 0;  // names_.bits() while fields are held, else 0
  uint8_t count_ = 0;
  char values_[kValueRoom];
};

class ReplyRecord {
 public:
  static constexpr size_t kBufferSize = 2048;

  // `request` outlives the record.
  explicit ReplyRecord(const Request& request);
  ~ReplyRecord();
  ReplyRecord(const ReplyRecord&) = delete;
  ReplyRecord& operator=(const ReplyRecord&) = delete;

  // True while a producer has more of the body to make.
  bool producerPending() const { return producer_ != nullptr; }
  // Runs one step of the producer; when it is done or failed, it is released.
  // A step that throws is a failure kept for rethrowProducerFailure(); the body is
  // then cut where its last piece left the buffer.
  void runProducerStep();
  // The reply ends before its producer is done: the producer is stopped and
  // released. (A record dropped with its producer still there stops it too.)
  void stopProducer();
  // True when the producer failed: the body ends short of its framing.
  bool bodyCutShort() const { return bodyCutShort_; }
  // Throws what a producer's step threw, if one did: once what had left the
  // buffer before it is sent, the failure ends the connection.
  void rethrowProducerFailure() const {
    if (producerFailure_) std::rethrow_exception(producerFailure_);
  }
  // Forgets the pieces taken so far (they have been sent); what is buffered
  // stays. Piece numbers start again from 0.
  void dropPieces();

  // Ends the handler's part: runs what a producer still has to make, sends
  // 200 if nothing was sent, produces the header block if that has not
  // happened, and moves what is buffered out.
  void finish();
  bool finished() const { return finished_; }
  const Request& request() const { return request_; }
  // The plan, with the fields held with the status (HeldFields) moved into
  // its header first, as set() would have put them: what every reader but
  // the framing sees.
  const HeaderBlockPlan& plan() const {
    if (!held_.empty()) settleHeldFields();
    return plan_;
  }
  // For the framing: the plan as it stands, whose header holds none of the
  // fields of heldFields(); while any are held, the header is empty.
  const HeaderBlockPlan& planAsItStands() const { return plan_; }
  const HeldFields& heldFields() const { return held_; }
  bool headerProduced() const { return produced_; }
  // Interim (1xx) replies, in order.
  const std::vector<InterimReply>& interim() const { return interim_; }
  // The body as it leaves the buffer, in pieces (one chunk each when
  // chunked). None for HEAD and for statuses without a body.
  size_t pieceCount() const { return pieceCount_; }
  std::span<const BodySegment> piece(size_t index) const;
  // True when fewer bytes than a declared length were written.
  bool shortOfDeclaredLength() const;

 private:
  // The writer records through the members below; nothing else does.
  friend class ResponseWriter;
  friend class HeaderFields;

  // The handler's fields: until the status is sent those of the plan, then
  // a copy that nothing sends.
  Header& handlerFields() {
    if (status_ == 0) return plan_.fields;
    if (headerLent_) reclaimHeader();
    return *header_;
  }
  void writeHeader(int code);
  void writeHeader(int code, const HeldNames& names, std::span<const ServerValue> values);
  WriteResult write(std::string_view data);
  WriteResult writeFile(std::shared_ptr<const UniqueFd> file, int64_t offset, int64_t length);
  void continueWith(std::unique_ptr<BodyProducer> producer, size_t stepsNow);

  WriteResult writeSegment(BodySegment&& seg);
  // The checks every write passes first, which count an admitted write's
  // bytes; a result when the write goes no further.
  std::optional<WriteResult> admit(int64_t len);
  // Puts the bytes of an admitted write into the buffer, flushing as it fills.
  WriteResult buffer(BodySegment&& seg);
  void produceHeaderBlock(bool atHandlerEnd, const BodySegment* overflowing);
  void flushBuffer();
  void sendInterim(int code);
  void reclaimHeader();
  // Moves the held fields into plan_.fields, as Header::set puts them.
  void settleHeldFields() const;
  // True when Content-Type is in the plan's fields or the held ones.
  bool planHasType() const { return held_.holdsType() || plan_.fields.has("Content-Type"); }
  void endPiece();
  void dropPlanField(std::string_view name);
  std::string sniffWindow(const BodySegment* overflowing) const;

  const Request& request_;
  // Until the status is sent, the handler sets its fields in plan_ itself;
  // from then on they are unchanged there, lent to the plan: most handlers
  // never look at them again, so they are copied into header_ only when
  // asked for (or before plan_ changes them). It is made only then: most
  // records never need it, and a record lives in the frame of a request
  // that waits for its log line, where every byte counts.
  std::unique_ptr<Header> header_;
  bool headerLent_ = false;
  int status_ = 0;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  bool produced_ = false;
  bool finished_ = false;
  // Rule: while held_ holds fields, plan_.fields is empty, and anything that
  // reads or changes plan_.fields but the framing settles them first (or
  // asks of both, as planHasType() does).
  mutable HeaderBlockPlan plan_;
  mutable HeldFields held_;
  std::vector<InterimReply> interim_;
  // The pieces that left the buffer, one after the other, then what is
  // buffered: one list, which holds the few segments of most replies in itself.
  BodySegments body_;
  size_t bufferStart_ = 0;  // body_[bufferStart_...] is the buffer
  size_t buffered_ = 0;     // its bytes
  size_t pieceCount_ = 0;
  size_t firstPieceEnd_ = 0;            // one past the last segment of piece 0
  std::vector<size_t> laterPieceEnds_;  // the same for pieces 1, 2, ...
  std::unique_ptr<BodyProducer> producer_;
  bool bodyCutShort_ = false;
  std::exception_ptr producerFailure_;  // what a producer's step threw
};

// The standard reason phrase of a status code, "" for codes without one.
std::string_view statusText(int code);

}  // namespace tovrin
