// The chunked body decoder against arbitrary bytes. What it reports (status,
// bytes consumed, data bytes) must not depend on how the body arrived: whole,
// split in two at any offset, or in many small pieces. On NeedMore it takes
// every byte offered; once done or failed it takes none.
//
// With limits on its data and its bytes on the wire, it stops at the byte that
// reaches one, again however the body arrives, and its outcome is the one
// without limits but where that byte comes before the end.
//
// Input: three control bytes, then the bytes that follow a request head.
//   bytes 0-1   the split offset, little-endian, modulo the length + 1;
//               unless its top bit is set, it also gives the wire limit
//   byte 2      the size of the pieces, less one; unless its top bit is set,
//               it also gives the data limit
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "http/chunked_body.h"

namespace tovrin::fuzz {
namespace {

using Status = ChunkedBodyDecoder::Status;

struct Outcome {
  Status status = Status::NeedMore;
  size_t consumed = 0;
  uint64_t dataBytes = 0;
};

struct Limits {
  uint64_t data = UINT64_MAX;
  uint64_t wire = UINT64_MAX;
};

// Offers `bytes` in the pieces that end at each of `cuts`, each piece in a
// buffer of exactly its size, until the decoder stops asking for more.
Outcome feed(std::string_view bytes, const std::vector<size_t>& cuts, Limits limits = {}) {
  ChunkedBodyDecoder decoder(limits.data, limits.wire);
  Outcome o;
  size_t from = 0;
  for (size_t cut : cuts) {
    ExactCopy piece(bytes.substr(from, cut - from));
    size_t before = o.consumed;
    o.status = decoder.feed(piece.view(), o.consumed, o.dataBytes);
    size_t took = o.consumed - before;
    FUZZ_CHECK(took <= cut - from);
    if (o.status == Status::NeedMore) FUZZ_CHECK(took == cut - from);
    from = cut;
    if (o.status != Status::NeedMore) break;
  }
  FUZZ_CHECK(o.dataBytes <= o.consumed);
  FUZZ_CHECK(o.consumed <= limits.wire && o.dataBytes <= limits.data);
  if (o.status == Status::TooLarge) FUZZ_CHECK(o.consumed == limits.wire || o.dataBytes == limits.data);
  if (o.status != Status::NeedMore) {
    size_t consumed = o.consumed;
    uint64_t dataBytes = o.dataBytes;
    FUZZ_CHECK(decoder.feed(bytes, consumed, dataBytes) == o.status);
    FUZZ_CHECK(consumed == o.consumed && dataBytes == o.dataBytes);
  }
  if (o.status == Status::Done) FUZZ_CHECK(o.consumed >= 3 && bytes[o.consumed - 1] == '\n');
  return o;
}

void checkSame(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.status == b.status);
  FUZZ_CHECK(a.consumed == b.consumed);
  FUZZ_CHECK(a.dataBytes == b.dataBytes);
}

}  // namespace
}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin::fuzz;
  if (size < 3) return 0;
  const size_t offsetSeed = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  size_t step = static_cast<size_t>(data[2]) + 1;
  std::string_view bytes = asText(data + 3, size - 3);
  const size_t n = bytes.size();

  Outcome whole = feed(bytes, {n});
  Outcome split = feed(bytes, {offsetSeed % (n + 1), n});
  checkSame(whole, split);

  constexpr size_t kMaxPieces = 256;
  step = std::max(step, (n + kMaxPieces - 1) / kMaxPieces);
  std::vector<size_t> cuts;
  for (size_t cut = step; cut < n; cut += step) cuts.push_back(cut);
  cuts.push_back(n);
  Outcome pieces = feed(bytes, cuts);
  checkSame(whole, pieces);

  Limits limits;
  if (!(data[1] & 0x80)) limits.wire = 1 + (offsetSeed * 31) % (n + 1);
  if (!(data[2] & 0x80)) limits.data = 1 + static_cast<uint64_t>(data[2]) * 4;
  Outcome limited = feed(bytes, {n}, limits);
  checkSame(limited, feed(bytes, {offsetSeed % (n + 1), n}, limits));
  checkSame(limited, feed(bytes, cuts, limits));
  if (limited.status != Status::TooLarge) {
    // No limit was reached: the same as without them.
    checkSame(limited, whole);
    FUZZ_CHECK(whole.consumed < limits.wire && whole.dataBytes < limits.data);
  } else {
    // Without limits the decoder reads at least as far, and up to there it
    // finds nothing wrong.
    FUZZ_CHECK(whole.consumed >= limited.consumed);
    Outcome prefix = feed(bytes.substr(0, limited.consumed), {limited.consumed});
    FUZZ_CHECK(prefix.status != Status::Error);
    FUZZ_CHECK(prefix.consumed == limited.consumed && prefix.dataBytes == limited.dataBytes);
  }
  return 0;
}
