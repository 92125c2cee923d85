/*
 * Converts paths between decoded and percent-encoded form. Url::escapedPath ties the helpers
 * together: it returns the raw spelling when that is well formed and decodes to path, and
 * otherwise encodes path afresh.
 */
#include "frame/url.h"

namespace tovrin {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool pathKeeps(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Wider than pathKeeps: "/a!" is accepted here as it stands, while escapePath would write "/a%21".
bool validEncodedChar(unsigned char c) {
  if (pathKeeps(c)) return true;
  switch (c) {
    case '!': case '\'': case '(': case ')': case '*': case '[': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow: for "%4", i + 2 equals the size, so decoding fails before it reads
    // past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(static_cast<unsigned char>(s[i + 1]));
    int lo = hexValue(static_cast<unsigned char>(s[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The unsigned copy matters here: a negative char would give an index outside kHex. A space,
      // 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool isValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
          hexValue(static_cast<unsigned char>(s[i + 2])) < 0)
        return false;
      i += 2;
      continue;
    }
    if (!validEncodedChar(c)) return false;
  }
  return true;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && isValidEncodedPath(rawPath)) {
    std::optional<std::string> decoded = percentDecode(rawPath);
    // Keeps a distinction that decoding loses: raw "/a%2Fb" with path "/a/b" comes back unchanged,
    // where escapePath would give "/a/b". A rawPath that no longer matches path is ignored.
    if (decoded && *decoded == path) return rawPath;
  }
  return escapePath(path);
}

}  // namespace tovrin
