// The static site's mapping from a request path to a file name, against
// arbitrary paths. The name opened never leaves the site root: it is the root
// itself or the root, "/" and a remainder with no "..", "." or empty element.
// Cleaning is idempotent, and the UTF-8 check agrees with a plain decoder.
// A plain path's short way names what the general way names.
//
// Input: one byte that picks the site root, then the request path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/site_names.h"
#include "content/site_path.h"
#include "fuzz_check.h"
#include "http/url.h"

namespace tovrin::fuzz {

using testing::cleanPath;
using testing::siteFileName;

namespace {

constexpr std::string_view kRoots[] = {"./web/", "web", "/srv/www/", "/", ".", "", "../shared/site", "a//b/./c/"};

std::vector<std::string_view> elements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t slash = s.find('/', pos);
    out.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

// A decoder written from the definition of UTF-8: decode each sequence by its
// lead byte, then refuse what the value shows to be wrong.
bool referenceUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void checkUnderRoot(std::string_view root, std::string_view name) {
  FUZZ_CHECK(name.find('\0') == std::string_view::npos);
  std::string base = cleanPath(root.empty() ? std::string_view(".") : root);
  std::string_view rest;
  if (base == ".") {
    // The working directory: a relative name that does not climb.
    if (name == ".") return;
    FUZZ_CHECK(name.front() != '/');
    rest = name;
  } else {
    if (name == base) return;
    std::string prefix = base == "/" ? base : base + "/";
    FUZZ_CHECK(name.substr(0, prefix.size()) == prefix);
    rest = name.substr(prefix.size());
  }
  FUZZ_CHECK(isValidUtf8(rest));
  for (std::string_view e : elements(rest)) FUZZ_CHECK(!e.empty() && e != "." && e != "..");
}

}  // namespace
}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin;
  using namespace tovrin::fuzz;
  if (size < 1) return 0;
  std::string_view root = kRoots[data[0] % std::size(kRoots)];
  ExactCopy copy(asText(data + 1, size - 1));
  std::string_view path = copy.view();

  FUZZ_CHECK(isValidUtf8(path) == referenceUtf8(path));

  std::string cleaned = cleanPath(path);
  FUZZ_CHECK(cleanPath(cleaned) == cleaned);
  std::string rooted = cleanPath("/" + std::string(path));
  FUZZ_CHECK(rooted.front() == '/');
  for (std::string_view e : elements(std::string_view(rooted).substr(1))) FUZZ_CHECK(e != ".." && e != ".");

  std::optional<std::string> name = siteFileName(root, path);
  if (name) checkUnderRoot(root, *name);

  // A path of bytes a path keeps unescaped (what the parser marks plain)
  // gets from the short way the name and the verdict of the general way.
  bool plain = true;
  for (char c : path) plain = plain && isPathKeptByte(static_cast<unsigned char>(c));
  if (plain) {
    const std::string base = siteNameBase(root);
    std::string general, quick;
    const bool named = siteFileNameAt(base, path, general);
    FUZZ_CHECK(siteFileNameAtPlain(base, path, quick) == named);
    if (named) FUZZ_CHECK(quick == general);
  }
  return 0;
}
