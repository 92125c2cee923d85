#pragma once
// Incremental parser for the head of an HTTP/1.x request: the request line and
// the header block, up to and including the empty line that ends it. Pure: it
// reads bytes that the connection has already received and never does I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace tovrin {

struct RequestLineSplit;

enum class ParseError {
  None,
  BadRequest,                   // 400, plain
  MissingHost,                  // 400, "missing required Host header"
  MalformedHost,                // 400, "malformed Host header"
  HeaderTooLarge,               // 431
  UnsupportedTransferEncoding,  // 501
  VersionNotSupported,          // 505
};

// The server's own reply for a request it refuses, byte for byte. Every one is
// "HTTP/1.1" whatever the request's version, has no Date and no Content-Length,
// and is followed by closing the connection, so its body ends at the close.
// ParseError::None has no reply (an empty view).
std::string_view parseErrorReply(ParseError e);

class RequestParser {
 public:
  // Most bytes read of a request before the end of its header block is found:
  // 1 MiB plus 4 KiB of read-ahead.
  static constexpr size_t kMaxHeaderBytes = 1052672;
  // Most header field lines; a continuation line belongs to its field.
  static constexpr size_t kMaxFieldLines = 500;
  // Longest request line whose target, when it needs more than a copy (an
  // escape, a query, an absolute form), is kept parsed from the moment the
  // line is complete; a longer one is parsed again at the end of the block.
  static constexpr size_t kHeldRequestLine = 4096;

  enum class Status { Complete, NeedMore, Error };

  // Prepares for the next request of a connection. afterPost: the previous
  // request had the method POST, so up to four CR or LF bytes in front of the
  // request line are skipped (clients that send a stray CRLF after a body).
  void reset(bool afterPost = false);

  // `data` holds every byte received for this request so far, always from the
  // same first byte; the caller only appends between calls. A line that is
  // whole at its first look is taken in one pass that finds its end on the
  // way; any other is found by a search for its LF, and bytes that search has
  // examined are not examined again, so feeding a request in many small
  // pieces costs at most twice what feeding it whole does. Both ways come to
  // the same outcome for every line. An error is reported as soon as the
  // line that holds it is complete; HeaderTooLarge as soon as kMaxHeaderBytes
  // are buffered without the end of the header block. Bytes beyond the header
  // block (a body, a pipelined request) are never looked at.
  //
  // `out` is written only once the empty line that ends the block is there,
  // and only its head (its remoteAddr is left as it was): every member of
  // the head is set then, whatever `out` held before, straight in `out`
  // with no request built beside it. On Complete it is the request; on an
  // Error found at the end of the block (Host, framing) its head holds
  // nothing of meaning.
  //
  // Until the block is complete its bytes live only in `data`: the request
  // line and the field lines are checked as they arrive but taken (names
  // canonical, values trimmed) only once the empty line is there. Only the
  // parsed form of a target that needs more than a copy is kept from the
  // moment its line is complete, and not even that for a request line
  // longer than kHeldRequestLine unless the bytes of that call already end
  // with an empty line. A client that sends most of a block and stalls
  // costs the caller's buffer and no copy beside it.
  Status parse(std::string_view data, Request& out);

  // On Complete: bytes of the header block, skipped CR/LF included.
  size_t consumed() const { return consumed_; }
  // On Error: why.
  ParseError error() const { return error_; }

 private:
  enum class Phase { SkipLeading, RequestLine, Fields, Done, Failed };

  // Where a field line lies in the block: its name from `start` to `colon`,
  // its value from after the colon to `end` (line end and CR excluded).
  // `folded`: continuation lines follow it.
  struct FieldLine {
    uint32_t start;
    uint32_t colon;
    uint32_t end;
    bool folded;
  };
  // Most requests have a dozen fields or so: their places fit here, and only
  // longer header blocks spill over into the vector.
  static constexpr size_t kInlineFieldLines = 32;

  Status fail(ParseError e);
  // A request line whose blanks are found; a field line, and one already
  // checked with its colon found.
  ParseError onRequestLine(std::string_view line, size_t offset, const RequestLineSplit& split);
  ParseError onFieldLine(std::string_view line, size_t offset);
  ParseError addFieldLine(std::string_view line, size_t offset, size_t colon);
  FieldLine& fieldLine(size_t i) { return i < kInlineFieldLines ? firstLines_[i] : laterLines_[i - kInlineFieldLines]; }
  void takeRequestLine(std::string_view block, RequestHead& r);
  void takeFields(std::string_view block, RequestHead& r);
  ParseError finishHeader(RequestHead& r);

  Phase phase_ = Phase::RequestLine;
  size_t lineStart_ = 0;  // offset of the line being read
  size_t scanned_ = 0;    // bytes before this offset hold no line end of the current line
  size_t consumed_ = 0;
  size_t fieldLines_ = 0;
  // Field lines named "Host", "Content-Length" and "Transfer-Encoding".
  size_t hostFields_ = 0;
  size_t hostLine_ = 0;  // the first field line named "Host"
  size_t lengthFields_ = 0;
  size_t codingFields_ = 0;
  bool preface_ = false;  // "PRI * HTTP/2.0", the start of the HTTP/2 preface
  ParseError error_ = ParseError::None;
  bool touched_ = false;     // heldUrl_ or laterLines_ may hold something
  bool wholeBlock_ = false;  // the bytes of this call end with an empty line
  // The checked request line: where it lies in the block, and its parts
  // within it (the method ends at the first blank, the target at the second).
  size_t requestLineStart_ = 0;
  size_t requestLineSize_ = 0;
  size_t methodSize_ = 0;
  size_t targetEnd_ = 0;
  int protoMajor_ = 1;
  int protoMinor_ = 1;
  // The target is an origin-form path made only of bytes that path escaping
  // keeps: the request's path is a copy of it, with nothing to parse.
  bool plainTarget_ = false;
  // Any other target, parsed when its line was read (unless the line is long
  // and the block not yet complete, see kHeldRequestLine).
  std::optional<Url> heldUrl_;
  std::array<FieldLine, kInlineFieldLines> firstLines_;
  std::vector<FieldLine> laterLines_;
};

}  // namespace tovrin
