// The request head parser against arbitrary bytes. The outcome of a parse
// (status, error, bytes consumed and every parsed field) must not depend on
// how the bytes arrived: whole, split in two at any offset, or in many small
// pieces. A complete request must also hold only what the parser promises to
// the code behind it: a token method, a target without control bytes,
// capitalized field names and field values that cannot split a header line.
//
// Input: four control bytes, then the bytes a client sends.
//   byte 0, bit 0   the previous request was a POST (stray CR/LF skipped)
//   bytes 1-2       the split offset, little-endian, modulo the length + 1
//   byte 3          the size of the growing pieces, less one
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/header.h"
#include "http/request_parser.h"

namespace tovrin::fuzz {
namespace {

using Status = RequestParser::Status;

constexpr std::string_view kPeer = "192.0.2.7:51234";
// More pieces than this would make each run slow without reaching new code:
// pieces of one byte are used up to this length, larger ones beyond it.
constexpr size_t kMaxPieces = 64;

struct Outcome {
  Status status = Status::NeedMore;
  ParseError error = ParseError::None;
  size_t consumed = 0;
  Request req;
};

// Feeds a growing prefix of `bytes` that ends at each of `cuts`, each in a
// buffer of exactly its size, until the parser stops asking for more.
Outcome feed(std::string_view bytes, bool afterPost, const std::vector<size_t>& cuts) {
  RequestParser parser;
  parser.reset(afterPost);
  Outcome o;
  o.req.remoteAddr = kPeer;
  size_t stoppedAt = 0;
  for (size_t cut : cuts) {
    ExactCopy prefix(bytes.substr(0, cut));
    o.status = parser.parse(prefix.view(), o.req);
    stoppedAt = cut;
    if (o.status != Status::NeedMore) break;
  }
  if (o.status == Status::Complete) {
    o.consumed = parser.consumed();
    FUZZ_CHECK(o.consumed > 0 && o.consumed <= stoppedAt);
    FUZZ_CHECK(bytes[o.consumed - 1] == '\n');
    // Once complete, more bytes change nothing: they belong to the body or the next request.
    Request again;
    FUZZ_CHECK(parser.parse(bytes, again) == Status::Complete && parser.consumed() == o.consumed);
  } else if (o.status == Status::Error) {
    o.error = parser.error();
    FUZZ_CHECK(o.error != ParseError::None && !parseErrorReply(o.error).empty());
    Request again;
    FUZZ_CHECK(parser.parse(bytes, again) == Status::Error && parser.error() == o.error);
  }
  return o;
}

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void checkRequest(const Request& r) {
  FUZZ_CHECK(r.remoteAddr == kPeer);
  FUZZ_CHECK(isToken(r.method));
  FUZZ_CHECK(!r.target.empty() && !hasControlByte(r.target) && r.target.find(' ') == std::string::npos);
  FUZZ_CHECK(r.protoMajor == 1 || (r.protoMajor == 2 && r.method == "PRI" && r.target == "*"));
  FUZZ_CHECK(r.protoMinor >= 0 && r.protoMinor <= (r.protoMajor == 1 ? 1 : 9));
  for (const Header::Field& f : r.header.fields()) {
    FUZZ_CHECK(isCapitalizedToken(f.name));
    for (char ch : f.value) {
      unsigned char c = static_cast<unsigned char>(ch);
      FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7F));
    }
    FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t'));
    FUZZ_CHECK(f.value.empty() || (f.value.back() != ' ' && f.value.back() != '\t'));
  }
  FUZZ_CHECK(r.header.count("Host") <= 1);
  FUZZ_CHECK(r.contentLength >= 0);
  if (r.bodyFraming != BodyFraming::Length) FUZZ_CHECK(r.contentLength == 0);
  if (r.bodyFraming == BodyFraming::Chunked) FUZZ_CHECK(!r.header.has("Content-Length"));
  if (r.lengthBesideChunked) FUZZ_CHECK(r.bodyFraming == BodyFraming::Chunked);
  // Whatever path the parser stores must come back from its encoded form.
  std::optional<std::string> decoded = percentDecode(r.url.escapedPath());
  FUZZ_CHECK(decoded && *decoded == r.url.path);
  // A path marked plain is taken as its own escaped form by the router and
  // the log.
  if (r.url.pathIsPlain)
    FUZZ_CHECK(r.url.rawPath.empty() && escapePath(r.url.path) == r.url.path && r.target == r.url.path);
}

void checkSame(const Outcome& a, const Outcome& b) {
  FUZZ_CHECK(a.status == b.status);
  FUZZ_CHECK(a.error == b.error);
  FUZZ_CHECK(a.consumed == b.consumed);
  if (a.status != Status::Complete) return;
  const Request& x = a.req;
  const Request& y = b.req;
  FUZZ_CHECK(x.method == y.method && x.target == y.target);
  FUZZ_CHECK(x.url.scheme == y.url.scheme && x.url.host == y.url.host && x.url.path == y.url.path &&
             x.url.rawPath == y.url.rawPath && x.rawQuery() == y.rawQuery() && x.url.forceQuery == y.url.forceQuery &&
             x.url.pathIsPlain == y.url.pathIsPlain);
  FUZZ_CHECK(x.protoMajor == y.protoMajor && x.protoMinor == y.protoMinor);
  FUZZ_CHECK(x.header.fields().size() == y.header.fields().size());
  for (size_t i = 0; i < x.header.fields().size(); ++i) {
    FUZZ_CHECK(x.header.fields()[i].name == y.header.fields()[i].name);
    FUZZ_CHECK(x.header.fields()[i].value == y.header.fields()[i].value);
  }
  FUZZ_CHECK(x.host() == y.host());
  FUZZ_CHECK(x.bodyFraming == y.bodyFraming && x.contentLength == y.contentLength);
  FUZZ_CHECK(x.lengthBesideChunked == y.lengthBesideChunked);
}

}  // namespace
}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin::fuzz;
  if (size < 4) return 0;
  const bool afterPost = (data[0] & 1) != 0;
  const size_t offsetSeed = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  size_t step = static_cast<size_t>(data[3]) + 1;
  std::string_view bytes = asText(data + 4, size - 4);
  const size_t n = bytes.size();

  Outcome whole = feed(bytes, afterPost, {n});
  if (whole.status == tovrin::RequestParser::Status::Complete) checkRequest(whole.req);

  const size_t offset = offsetSeed % (n + 1);
  Outcome split = feed(bytes, afterPost, {offset, n});
  checkSame(whole, split);

  step = std::max(step, (n + kMaxPieces - 1) / kMaxPieces);
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < n; cut += step) cuts.push_back(cut);
  cuts.push_back(n);
  Outcome pieces = feed(bytes, afterPost, cuts);
  checkSame(whole, pieces);
  return 0;
}
