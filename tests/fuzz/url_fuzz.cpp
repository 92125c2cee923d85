// Percent-encoding of paths against arbitrary bytes: encoding any decoded
// path gives a valid encoding that decodes back to it, and the encoded form
// a request reports for its path always decodes to that path, whatever raw
// path the client sent beside it.
//
// Input: the bytes of a path, decoded or as sent.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin;
  using namespace tovrin::fuzz;
  ExactCopy copy(asText(data, size));
  std::string_view x = copy.view();

  std::string escaped = escapePath(x);
  FUZZ_CHECK(isValidEncodedPath(escaped));
  std::optional<std::string> back = percentDecode(escaped);
  FUZZ_CHECK(back && *back == x);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') continue;
    // Upper-case hexadecimal digits only.
    FUZZ_CHECK(i + 2 < escaped.size());
    for (char h : {escaped[i + 1], escaped[i + 2]}) FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
  }

  std::optional<std::string> decoded = percentDecode(x);
  if (isValidEncodedPath(x)) FUZZ_CHECK(decoded.has_value());

  // The raw path as sent beside the path the parser decoded from it, or
  // beside an unrelated one: either way the encoded form names the path.
  for (int variant = 0; variant < 2; ++variant) {
    Url u;
    u.rawPath = std::string(x);
    u.path = variant == 0 && decoded ? *decoded : std::string(x);
    std::string e = u.escapedPath();
    FUZZ_CHECK(isValidEncodedPath(e));
    std::optional<std::string> d = percentDecode(e);
    FUZZ_CHECK(d && *d == u.path);
  }
  return 0;
}
