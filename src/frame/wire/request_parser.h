#pragma once
// Incremental parser for the head of an HTTP/1.x request: the request line and
// the header block, up to and including the empty line that ends it. Pure: it
// reads bytes that the connection has already received and never does I/O.
#include <cstddef>
#include <string_view>

#include "frame/request.h"

namespace tovrin {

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

  enum class Status { Complete, NeedMore, Error };

  // Prepares for the next request of a connection. afterPost: the previous
  // request had the method POST, so up to four CR or LF bytes in front of the
  // request line are skipped (clients that send a stray CRLF after a body).
  void reset(bool afterPost = false);

  // `data` holds every byte received for this request so far, always from the
  // same first byte; the caller only appends between calls. Bytes already
  // examined are not examined again, so feeding a request in many small pieces
  // costs the same as feeding it whole. An error is reported as soon as the
  // line that holds it is complete; HeaderTooLarge as soon as kMaxHeaderBytes
  // are buffered without the end of the header block. Bytes beyond the header
  // block (a body, a pipelined request) are never looked at. `out` is written
  // only on Complete, and its remoteAddr is left as it was.
  Status parse(std::string_view data, Request& out);

  // On Complete: bytes of the header block, skipped CR/LF included.
  size_t consumed() const { return consumed_; }
  // On Error: why.
  ParseError error() const { return error_; }

 private:
  enum class Phase { SkipLeading, RequestLine, Fields, Done, Failed };

  Status fail(ParseError e);
  ParseError onRequestLine(std::string_view line);
  ParseError onFieldLine(std::string_view line);
  ParseError finishHeader();

  Phase phase_ = Phase::RequestLine;
  size_t lineStart_ = 0;  // offset of the line being read
  size_t scanned_ = 0;    // bytes before this offset hold no line end of the current line
  size_t consumed_ = 0;
  size_t fieldLines_ = 0;
  size_t hostFields_ = 0;
  bool preface_ = false;  // "PRI * HTTP/2.0", the start of the HTTP/2 preface
  ParseError error_ = ParseError::None;
  bool touched_ = false;  // req_ may differ from a fresh Request
  Request req_;
};

}  // namespace tovrin
