#include "route/html.h"

namespace tovrin {

namespace {

// The replacement of a byte that needs one, else nullptr.
const char* replacement(char c);

// Which bytes need a replacement, for a scan that tests one table entry per byte.
struct SpecialBytes {
  bool is[256] = {};
  constexpr SpecialBytes() {
    for (char c : {'&', '<', '>', '"', '\''}) is[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SpecialBytes kSpecial;

// The replacement of a byte that needs one, else nullptr.
const char* replacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view s) {
  // Runs of bytes that stand as they are go in whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!kSpecial.is[static_cast<unsigned char>(s[i])]) continue;
    out.append(s.substr(run, i - run)).append(replacement(s[i]));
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
