#pragma once
// Percent-encoding of request paths and the parsed form of a request target.
#include <optional>
#include <string>
#include <string_view>

#include "http/ascii.h"

namespace tovrin {

// The bytes that escapePath leaves as they are: the letters, the digits and
// "-._~$&+,/:;=@". A path made of these alone is its own encoding.
constexpr bool isPathKeptByte(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

// The request target as parsed. For the origin form only path, rawPath and
// forceQuery are set; the absolute form also sets scheme and host; the
// authority form of CONNECT sets host alone. The raw query is not copied out
// of the target: RequestHead::rawQuery() is that part of it.
struct Url {
  std::string scheme;       // as received (absolute form only)
  std::string host;         // host and port as received, user information removed
  std::string path;         // percent-decoded
  std::string rawPath;      // the path as sent, kept only when it differs from escapePath(path)
  bool forceQuery = false;  // the target holds "?" with nothing after it
  // Known to be made only of bytes that escapePath keeps, with no rawPath
  // and no query: the path is its own escaped form, and the router and the
  // request log take it as it stands. The parser sets it for the usual
  // target; false says only that nothing is known. Rule: whoever changes
  // path or rawPath clears it, unless the change keeps it true (taking a
  // prefix off does).
  bool pathIsPlain = false;

  // The path in percent-encoded form: rawPath when it is a valid encoding of
  // path, otherwise path encoded anew by escapePath.
  std::string escapedPath() const;
  // Appends escapedPath() to `out`.
  void appendEscapedPath(std::string& out) const;
};

// Decodes %xx escapes. Nothing when an escape is malformed ("%" not followed by
// two hexadecimal digits).
std::optional<std::string> percentDecode(std::string_view s);

// Encodes every byte of a decoded path except the letters, the digits and
// "-._~$&+,/:;=@" as "%" and two upper-case hexadecimal digits.
std::string escapePath(std::string_view path);
// escapePath(path) appended to `out`.
void appendEscapedPath(std::string& out, std::string_view path);

// True when escapePath(path) == encoded, found without building the encoding.
bool isEscapedForm(std::string_view path, std::string_view encoded);

// True when every byte of s is a letter, a digit, one of
// "-._~$&+,/:;=!'()*[]@", or part of a well-formed "%" escape.
bool isValidEncodedPath(std::string_view s);

}  // namespace tovrin
