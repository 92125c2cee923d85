#pragma once
// Streaming decoder for a chunked request body. The server uses it to read and
// throw away a body that the handler left unread, so it keeps no data: it only
// tells how many bytes belong to the body and how many of them were chunk data.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrin {

class ChunkedBodyDecoder {
 public:
  // Longest chunk-size line (extensions included) and longest trailer line.
  static constexpr size_t kMaxLineBytes = 4096;
  // Most bytes of all trailer lines together; trailers are not data, so
  // without a bound a client could keep the reader busy without ever
  // adding to the data count that the caller limits.
  static constexpr size_t kMaxTrailerBytes = 65536;

  enum class Status { NeedMore, Done, Error };

  // Consumes bytes of a chunked body: chunk-size lines in hexadecimal with
  // optional extensions, chunk data each followed by CRLF, the last chunk "0",
  // trailer fields and the final empty line. Adds the count of bytes consumed
  // from `data` to `consumed` and the count of chunk data bytes to `dataBytes`.
  // On NeedMore all of `data` has been consumed (the decoder keeps its place
  // mid-line, so nothing needs to be offered again). Stops at Done, never
  // consuming a byte beyond the body, or at Error (malformed framing, a size
  // above 2^63 - 1, an over-long size or trailer line). Once Done or Error,
  // further calls consume nothing and return the same status.
  Status feed(std::string_view data, size_t& consumed, uint64_t& dataBytes);

 private:
  enum class State {
    SizeStart,     // first hex digit of a chunk size
    Size,          // more hex digits
    SizeBlank,     // blanks after the digits
    Extension,     // ";" and the rest of the line
    SizeLf,        // CR seen, LF must follow
    Data,          // chunk data
    DataCr,        // the CR after chunk data
    DataLf,        // the LF after chunk data
    TrailerStart,  // first byte of a trailer line, or of the final empty line
    TrailerName,
    TrailerValue,
    TrailerLf,  // CR seen at the end of a trailer line
    FinalLf,    // CR seen on the final empty line
    Done,
    Error,
  };

  State state_ = State::SizeStart;
  uint64_t size_ = 0;       // the current chunk's size while reading its line
  uint64_t remaining_ = 0;  // data bytes still to come in the current chunk
  size_t lineBytes_ = 0;    // bytes of the current size or trailer line so far
  size_t trailerBytes_ = 0;
};

}  // namespace tovrin
