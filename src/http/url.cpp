/*
 * Converts URL paths between their decoded bytes and their percent-encoded form, and decides which
 * encoded form a Url shows. Escaping copies the leading run of kept bytes in one go and works byte
 * by byte only from the first one that needs an escape. A Url's rawPath is used only while it is
 * well formed and still decodes to path; otherwise the encoding is made afresh from path.
 */
#include "http/url.h"

#include <algorithm>

#include "http/ascii.h"

namespace tovrin {

namespace {

// Decides which bytes may stand unescaped in a path that is already encoded: the kept ones and the
// seven below. '%' is dealt with by isValidEncodedPath before it asks.
constexpr bool validEncodedCharOf(unsigned char c) {
  if (isPathKeptByte(c)) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']': return true;
    default: return false;
  }
}

// Every path of a request goes through these byte classes several times, so
// they are looked up rather than worked out.
struct ByteClasses {
  bool keeps[256];
  bool validEncoded[256];
};

constexpr ByteClasses makeByteClasses() {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    t.keeps[c] = isPathKeptByte(static_cast<unsigned char>(c));
    t.validEncoded[c] = validEncodedCharOf(static_cast<unsigned char>(c));
  }
  return t;
}

constexpr ByteClasses kClasses = makeByteClasses();

// The parameter is unsigned so that a byte from 0x80 up indexes the upper half of the table; a
// negative char would index in front of it.
bool pathKeeps(unsigned char c) { return kClasses.keeps[c]; }
bool validEncodedChar(unsigned char c) { return kClasses.validEncoded[c]; }

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Length of the leading run of bytes that escapePath leaves as they are.
size_t keptPrefix(std::string_view path) { return leadingRun(path, kClasses.keeps); }

void appendEscaped(std::string& out, std::string_view path) {
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      out.push_back(ch);
    } else {
      // The high four bits give the first digit and the low four the second: 0x2F would become
      // "%2F".
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie within the input: "%2" at the end fails, while "%2F" gives 2 * 16 + 15
    // = 47, a "/". Decoding is done once, so "%2541" becomes "%41".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigitValue(static_cast<unsigned char>(s[i + 1]));
    int lo = hexDigitValue(static_cast<unsigned char>(s[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  const size_t kept = keptPrefix(path);
  out.append(path.substr(0, kept));
  if (kept < path.size()) appendEscaped(out, path.substr(kept));
}

std::string escapePath(std::string_view path) {
  const size_t kept = keptPrefix(path);
  if (kept == path.size()) return std::string(path);
  std::string out;
  // Each escape adds two bytes, so this leaves room for four before the string has to grow.
  out.reserve(path.size() + 8);
  out.append(path.substr(0, kept));
  appendEscaped(out, path.substr(kept));
  return out;
}

bool isEscapedForm(std::string_view path, std::string_view encoded) {
  // The usual path is its own encoding: a run of kept bytes alike in both.
  const size_t common = std::min(path.size(), encoded.size());
  size_t j = 0;
  while (j < common && path[j] == encoded[j] && pathKeeps(static_cast<unsigned char>(path[j]))) ++j;
  if (j == path.size()) return j == encoded.size();
  // From here j counts in encoded alone, as an escaped byte of path takes three places there. It
  // never passes encoded.size(), so the subtraction below cannot wrap. Only upper-case digits
  // match, as escapePath writes no others: "%2f" is refused where "%2F" is due.
  for (char ch : path.substr(j)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      if (j >= encoded.size() || encoded[j] != ch) return false;
      ++j;
      continue;
    }
    if (encoded.size() - j < 3 || encoded[j] != '%' || encoded[j + 1] != kUpperHex[c >> 4] ||
        encoded[j + 2] != kUpperHex[c & 15])
      return false;
    j += 3;
  }
  return j == encoded.size();
}

bool isValidEncodedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || hexDigitValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
          hexDigitValue(static_cast<unsigned char>(s[i + 2])) < 0)
        return false;
      i += 2;
      continue;
    }
    if (!validEncodedChar(c)) return false;
  }
  return true;
}

// rawPath is kept only when it differs from the standard encoding of path,
// so the usual request has none and its path is its own encoding.
static bool rawPathApplies(const Url& url) {
  // Comparing the decoded form with path means that a rawPath left behind after path was changed
  // is ignored. With path "/a/b", a rawPath of "/a%2Fb" applies and keeps its escaped slash.
  if (url.rawPath.empty() || !isValidEncodedPath(url.rawPath)) return false;
  std::optional<std::string> decoded = percentDecode(url.rawPath);
  return decoded && *decoded == url.path;
}

std::string Url::escapedPath() const {
  if (rawPathApplies(*this)) return rawPath;
  return escapePath(path);
}

void Url::appendEscapedPath(std::string& out) const {
  if (rawPathApplies(*this)) {
    out.append(rawPath);
    return;
  }
  const size_t kept = keptPrefix(path);
  out.append(path, 0, kept);
  appendEscaped(out, std::string_view(path).substr(kept));
}

}  // namespace tovrin
