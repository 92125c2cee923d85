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

  enum class Status { NeedMore, Done, Error, TooLarge };

  // Stops at TooLarge once the body's chunk data reaches `maxDataBytes`
  // bytes, or all it consumed (chunk lines, extensions, data and the CRLF
  // after it, trailers) reaches `maxWireBytes`; by default neither is
  // limited.
  explicit ChunkedBodyDecoder(uint64_t maxDataBytes = UINT64_MAX, uint64_t maxWireBytes = UINT64_MAX)
      : maxData_(maxDataBytes), maxWire_(maxWireBytes) {}

  // Consumes bytes of a chunked body: chunk-size lines in hexadecimal with
  // optional extensions, chunk data each followed by CRLF, the last chunk "0",
  // trailer fields and the final empty line. Adds the count of bytes consumed
  // from `data` to `consumed` and the count of chunk data bytes to `dataBytes`.
  // On NeedMore all of `data` has been consumed (the decoder keeps its place
  // mid-line, so nothing needs to be offered again). Stops at Done, never
  // consuming a byte beyond the body; at Error (malformed framing, a size
  // above 2^63 - 1, an over-long size or trailer line), before the byte that
  // is wrong; or at TooLarge, just after the byte that reached a limit, even
  // where that byte ends the body, so the outcome depends on the bytes alone
  // and never on how they are cut into pieces. Once Done, Error or TooLarge,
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
    TooLarge,
  };

  uint64_t maxData_;
  uint64_t maxWire_;
  uint64_t data_ = 0;  // chunk data consumed so far
  uint64_t wire_ = 0;  // bytes consumed so far
  State state_ = State::SizeStart;
  uint64_t size_ = 0;       // the current chunk's size while reading its line
  uint64_t remaining_ = 0;  // data bytes still to come in the current chunk
  size_t lineBytes_ = 0;    // bytes of the current size or trailer line so far
  size_t trailerBytes_ = 0;
};

}  // namespace tovrin
