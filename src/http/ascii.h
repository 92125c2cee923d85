#pragma once
// The byte classes and the ASCII case rules of HTTP text. Protocol elements
// (methods, field names, tokens, schemes, hexadecimal numbers) are ASCII and
// compare without regard to ASCII case; bytes outside A-Z are never changed,
// whatever a locale would do with them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

constexpr bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAsciiAlpha(unsigned char c) { return isAsciiUpper(c) || isAsciiLower(c); }
constexpr bool isAsciiAlnum(unsigned char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }

constexpr char asciiLower(char c) {
  return isAsciiUpper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return isAsciiLower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `a` and `b` differ at most in the case of ASCII letters. The
// loop runs over a.size(): callers that compare one name with many pass that
// name first, so that its length stays at hand.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // The two cases of a letter differ in bit 0x20 alone; two other bytes
    // may too ("@" and "`"), so the folded byte must also be a letter.
    const unsigned char folded = static_cast<unsigned char>(x | 0x20);
    if (folded == (y | 0x20) && isAsciiLower(folded)) continue;
    return false;
  }
  return true;
}

inline void appendAsciiLower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(asciiLower(c));
}

inline std::string asciiLowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendAsciiLower(out, text);
  return out;
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(unsigned char c) {
  if (isAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The blanks of HTTP text. Two sets, each for its own places:
// - optional whitespace (OWS), a space or a horizontal tab: around a field
//   value, around the items of a list in a field value, in a chunk-size line;
// - OWS or a line end (CR, LF): around the parts of the "Range" and
//   entity-tag values the file handler reads, and around a field value the
//   framing writes, where a stray line end counts as a blank.
// Two other sets are not HTTP's and stand where they are used: the HTML
// whitespace that sniffing skips (http/sniff.cpp) and the field separators of
// a mime.types file (content/media_types.cpp).
constexpr bool isOws(unsigned char c) { return c == ' ' || c == '\t'; }
constexpr bool isOwsOrLineEnd(unsigned char c) { return isOws(c) || c == '\r' || c == '\n'; }

constexpr std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isOws(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr std::string_view trimOwsAndLineEnds(std::string_view s) {
  while (!s.empty() && isOwsOrLineEnd(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isOwsOrLineEnd(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal number of digits alone (no sign, no blanks), at most 2^63 - 1:
// the form of every length and position in HTTP ("Content-Length", the
// numbers of a "Range"). None for anything else, an empty text included.
constexpr std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (!isAsciiDigit(static_cast<unsigned char>(c))) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return static_cast<int64_t>(n);
}

// True when c may appear in an RFC 9110 token (method, field name, media
// type and parameter name).
constexpr bool isTokenChar(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The length of the leading run of bytes of `s` that `table` marks, tested
// four bytes at a time while they last (the usual run is a whole name or path).
inline size_t leadingRun(std::string_view s, const bool (&table)[256]) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i + 4 <= n && (table[p[i]] & table[p[i + 1]] & table[p[i + 2]] & table[p[i + 3]])) i += 4;
  while (i < n && table[p[i]]) ++i;
  return i;
}

}  // namespace tovrin
