#include "route/html.h"

namespace tovrin {

namespace {

// The replacement of each byte that needs one, nullptr for every other byte:
// a scan tests one table entry per byte.
struct Replacements {
  const char* of[256] = {};
  constexpr Replacements() {
    of[static_cast<unsigned char>('&')] = "&amp;";
    of[static_cast<unsigned char>('<')] = "&lt;";
    of[static_cast<unsigned char>('>')] = "&gt;";
    of[static_cast<unsigned char>('"')] = "&#34;";
    of[static_cast<unsigned char>('\'')] = "&#39;";
  }
};
constexpr Replacements kReplacements;

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s) {
  // Runs of bytes that stand as they are go in whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* r = kReplacements.of[static_cast<unsigned char>(s[i])];
    if (r == nullptr) continue;
    out.append(s.substr(run, i - run)).append(r);
    run = i + 1;
  }
  out.append(s.substr(run));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

}  // namespace tovrin
