#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tovrin {
namespace {

using Status = ChunkedBodyDecoder::Status;

struct Outcome {
  Status status = Status::NeedMore;
  size_t consumed = 0;
  uint64_t dataBytes = 0;
};

// Limits of a decoder: its data bytes and its bytes on the wire.
struct Limits {
  uint64_t data = UINT64_MAX;
  uint64_t wire = UINT64_MAX;
};

// Feeds `bytes` as consecutive pieces ending at each of `cuts` (the last cut is
// the whole input), each piece in a heap buffer of exactly its size so that an
// over-read trips ASan. Stops at the first status other than NeedMore, as the
// server does; a NeedMore must have consumed the whole piece.
Outcome feed(std::string_view bytes, const std::vector<size_t>& cuts, Limits limits = {}) {
  ChunkedBodyDecoder decoder(limits.data, limits.wire);
  Outcome o;
  size_t from = 0;
  for (size_t cut : cuts) {
    size_t n = cut - from;
    std::unique_ptr<char[]> buf(new char[n]);
    std::memcpy(buf.get(), bytes.data() + from, n);
    size_t before = o.consumed;
    o.status = decoder.feed(std::string_view(buf.get(), n), o.consumed, o.dataBytes);
    if (o.status != Status::NeedMore) break;
    EXPECT_EQ(o.consumed - before, n) << "NeedMore left bytes of the piece unconsumed";
    from = cut;
  }
  return o;
}

Outcome feedWhole(std::string_view bytes) { return feed(bytes, {bytes.size()}); }

struct Case {
  std::string name;
  std::string bytes;
  Status status;
  size_t consumed = 0;     // checked for Done and NeedMore
  uint64_t dataBytes = 0;  // checked for Done and NeedMore
};

std::vector<Case> cases() {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  return {
      {"last_chunk_only", "0\r\n\r\n", Status::Done, 5, 0},
      {"one_chunk", body, Status::Done, 15, 5},
      {"stops_at_the_end_of_the_body", body + "GET / HTTP/1.1\r\n\r\n", Status::Done, 15, 5},
      {"several_chunks_hex_sizes", "a\r\n0123456789\r\nA\r\n0123456789\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       Status::Done, 57, 36},
      {"leading_zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::Done, 20, 5},
      {"extensions", "5;name=\"v a\";x\r\nhello\r\n0;last\r\n\r\n", Status::Done, 33, 5},
      {"blanks_after_size", "5 \t\r\nhello\r\n0 ;e\r\n\r\n", Status::Done, 20, 5},
      {"bare_lf_lines", "5\nhello\r\n0\nX: y\n\n", Status::Done, 17, 5},
      {"trailers", "0\r\nX-Trailer: v a\r\nY:\r\n\r\n", Status::Done, 25, 0},
      {"chunk_data_holds_crlf", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Status::Done, 14, 4},
      {"largest_size", "7fffffffffffffff\r\nabc", Status::NeedMore, 21, 3},
      {"mid_trailer", "0\r\nX: y\r\n", Status::NeedMore, 9, 0},
      {"empty_size", "\r\n", Status::Error},
      {"not_hex", "x\r\n", Status::Error},
      {"negative", "-5\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"blank_before_size", " 5\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"junk_after_size", "5x\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"blank_then_junk", "5 x\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"size_over_63_bits", "8000000000000000\r\n", Status::Error},
      {"size_over_64_bits", "10000000000000000\r\n", Status::Error},
      {"cr_without_lf", "5\rhello", Status::Error},
      {"data_too_long", "5\r\nhelloX\r\n0\r\n\r\n", Status::Error},
      {"data_end_bare_lf", "5\r\nhello\n0\r\n\r\n", Status::Error},
      {"control_byte_in_extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", Status::Error},
      {"folded_trailer", "0\r\nX: y\r\n z\r\n\r\n", Status::Error},
      {"trailer_without_colon", "0\r\nnocolon\r\n\r\n", Status::Error},
      {"trailer_bad_name", "0\r\nX y: z\r\n\r\n", Status::Error},
      {"trailer_control_byte", "0\r\nX: a\x7F\r\n\r\n", Status::Error},
      {"final_cr_without_lf", "0\r\n\r\r", Status::Error},
      {"size_line_too_long", std::string(ChunkedBodyDecoder::kMaxLineBytes, '0') + "\r\n\r\n", Status::Error},
      {"trailer_line_too_long", "0\r\nX: " + std::string(ChunkedBodyDecoder::kMaxLineBytes, 'v') + "\r\n\r\n",
       Status::Error},
  };
}

TEST(ChunkedBodyDecoder, Cases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome o = feedWhole(c.bytes);
    ASSERT_EQ(o.status, c.status);
    if (c.status == Status::Error) continue;
    EXPECT_EQ(o.consumed, c.consumed);
    EXPECT_EQ(o.dataBytes, c.dataBytes);
  }
}

TEST(ChunkedBodyDecoder, LimitsKeepTheirExactBound) {
  // A size line of exactly the limit (CRLF included) is still read.
  std::string line = std::string(ChunkedBodyDecoder::kMaxLineBytes - 3, '0') + "5\r\n";
  Outcome o = feedWhole(line + "hello\r\n0\r\n\r\n");
  EXPECT_EQ(o.status, Status::Done);
  EXPECT_EQ(o.dataBytes, 5u);

  // Many short trailer lines: bounded in total, not only line by line.
  std::string trailers = "0\r\n";
  while (trailers.size() < ChunkedBodyDecoder::kMaxTrailerBytes + 16) trailers += "X: y\r\n";
  EXPECT_EQ(feedWhole(trailers + "\r\n").status, Status::Error);

  // Chunk data is not trailer: a large body passes whatever its size.
  std::string big = "20000\r\n" + std::string(0x20000, 'd') + "\r\n0\r\n\r\n";
  o = feedWhole(big);
  EXPECT_EQ(o.status, Status::Done);
  EXPECT_EQ(o.consumed, big.size());
  EXPECT_EQ(o.dataBytes, 0x20000u);
}

TEST(ChunkedBodyDecoder, FinishedDecoderConsumesNothingMore) {
  for (std::string bytes : {"0\r\n\r\n", "x"}) {
    ChunkedBodyDecoder d;
    size_t consumed = 0;
    uint64_t data = 0;
    Status first = d.feed(bytes, consumed, data);
    ASSERT_NE(first, Status::NeedMore);
    size_t after = consumed;
    EXPECT_EQ(d.feed("1\r\nx\r\n", consumed, data), first);
    EXPECT_EQ(consumed, after);
    EXPECT_EQ(data, 0u);
  }
}

// The limits stop the decoder at the byte that reaches one, and where that
// byte ends the body the outcome is TooLarge all the same; a wrong byte is
// an error before it counts. Every byte of the body counts on the wire:
// chunk lines with their extensions, data and the CRLF after it, trailers.
TEST(ChunkedBodyDecoder, LimitsOfDataAndWireBytesStopAtTheByteThatReachesThem) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";  // 15 bytes, 5 of data
  struct LimitCase {
    const char* name;
    std::string bytes;
    Limits limits;
    Status status;
    size_t consumed;
    uint64_t dataBytes;
  };
  const LimitCase limitCases[] = {
      {"data reaches its limit, the body goes on", body, {5, UINT64_MAX}, Status::TooLarge, 8, 5},
      {"data below its limit", body, {6, UINT64_MAX}, Status::Done, 15, 5},
      {"data limit inside a chunk", "a\r\n0123456789\r\n0\r\n\r\n", {4, UINT64_MAX}, Status::TooLarge, 7, 4},
      {"the byte that ends the body reaches the wire limit", body, {UINT64_MAX, 15}, Status::TooLarge, 15, 5},
      {"the body ends below the wire limit", body, {UINT64_MAX, 16}, Status::Done, 15, 5},
      {"the wire limit inside a chunk's data", body, {UINT64_MAX, 5}, Status::TooLarge, 5, 2},
      {"an extension counts on the wire",
       "1;" + std::string(100, 'e') + "\r\nx\r\n0\r\n\r\n",
       {UINT64_MAX, 50},
       Status::TooLarge,
       50,
       0},
      {"trailers count on the wire",
       "0\r\nX: " + std::string(100, 'v') + "\r\n\r\n",
       {UINT64_MAX, 20},
       Status::TooLarge,
       20,
       0},
      {"a wrong byte before the limit is an error", "5x\r\n", {UINT64_MAX, 2}, Status::Error, 0, 0},
      {"a wrong byte after the limit is never looked at", "5x\r\n", {UINT64_MAX, 1}, Status::TooLarge, 1, 0},
      {"stops before what follows the limit",
       body + "GET / HTTP/1.1\r\n\r\n",
       {UINT64_MAX, 15},
       Status::TooLarge,
       15,
       5},
  };
  for (const LimitCase& c : limitCases) {
    SCOPED_TRACE(c.name);
    // Whole, split at every offset, and byte by byte: the same outcome.
    std::vector<std::vector<size_t>> cutsList = {{c.bytes.size()}};
    for (size_t split = 0; split <= c.bytes.size(); ++split) cutsList.push_back({split, c.bytes.size()});
    std::vector<size_t> each;
    for (size_t n = 1; n <= c.bytes.size(); ++n) each.push_back(n);
    cutsList.push_back(each);
    for (const std::vector<size_t>& cuts : cutsList) {
      Outcome o = feed(c.bytes, cuts, c.limits);
      ASSERT_EQ(o.status, c.status) << cuts.size() << " pieces, the first " << cuts[0];
      if (c.status == Status::Error) continue;
      EXPECT_EQ(o.consumed, c.consumed);
      EXPECT_EQ(o.dataBytes, c.dataBytes);
    }
  }
  // Once too large, nothing more is taken.
  ChunkedBodyDecoder d(UINT64_MAX, 4);
  size_t consumed = 0;
  uint64_t data = 0;
  ASSERT_EQ(d.feed(body, consumed, data), Status::TooLarge);
  EXPECT_EQ(d.feed(body, consumed, data), Status::TooLarge);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(data, 1u);
}

// Grind: every case split at every byte offset, and byte by byte, gives the
// same outcome as in one piece.
TEST(ChunkedBodyDecoder, Grind) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = feedWhole(c.bytes);
    auto same = [&](const Outcome& o) {
      EXPECT_EQ(o.status, whole.status);
      if (whole.status == Status::Error) return;
      EXPECT_EQ(o.consumed, whole.consumed);
      EXPECT_EQ(o.dataBytes, whole.dataBytes);
    };
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      same(feed(c.bytes, {split, c.bytes.size()}));
      if (HasFailure()) return;
    }
    std::vector<size_t> each;
    for (size_t n = 1; n <= c.bytes.size(); ++n) each.push_back(n);
    SCOPED_TRACE("byte by byte");
    same(feed(c.bytes, each));
  }
}

}  // namespace
}  // namespace tovrin
