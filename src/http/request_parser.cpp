#include "http/request_parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/ascii.h"
#include "http/header.h"
#include "http/url.h"

namespace tovrin {

namespace {

#define TOVRIN_COMMON_REPLY_PART "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"

constexpr std::string_view kReplyBadRequest = "HTTP/1.1 400 Bad Request" TOVRIN_COMMON_REPLY_PART "400 Bad Request";
constexpr std::string_view kReplyMissingHost =
    "HTTP/1.1 400 Bad Request: missing required Host header" TOVRIN_COMMON_REPLY_PART
    "400 Bad Request: missing required Host header";
constexpr std::string_view kReplyMalformedHost =
    "HTTP/1.1 400 Bad Request: malformed Host header" TOVRIN_COMMON_REPLY_PART "400 Bad Request: malformed Host header";
constexpr std::string_view kReplyTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" TOVRIN_COMMON_REPLY_PART "431 Request Header Fields Too Large";
constexpr std::string_view kReplyUnsupportedTe =
    "HTTP/1.1 501 Not Implemented" TOVRIN_COMMON_REPLY_PART "Unsupported transfer encoding";
constexpr std::string_view kReplyVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" TOVRIN_COMMON_REPLY_PART
    "505 HTTP Version Not Supported: unsupported protocol version";

#undef TOVRIN_COMMON_REPLY_PART

constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// True when the last line of `s` is empty: it ends with LF LF or LF CR LF.
bool endsWithEmptyLine(std::string_view s) {
  const size_t n = s.size();
  if (n >= 4) {
    // CR LF CR LF, the usual end, in one comparison.
    uint32_t last;
    std::memcpy(&last, s.data() + n - 4, 4);
    uint32_t crlfcrlf;
    std::memcpy(&crlfcrlf, "\r\n\r\n", 4);
    if (last == crlfcrlf) return true;
  }
  return n >= 2 && s[n - 1] == '\n' && (s[n - 2] == '\n' || (n >= 3 && s[n - 2] == '\r' && s[n - 3] == '\n'));
}

// Joins a continuation line (an obsolete line folding) to the value of its
// field with one blank.
void joinFolded(std::string& value, std::string_view line) {
  std::string_view more = trimOws(line);
  if (value.empty()) {
    value = std::string(more);
  } else if (!more.empty()) {
    value.push_back(' ');
    value.append(more);
  }
}

// The high bit of each byte of `w` that may be a control byte (below 0x20,
// or 0x7F); none set only when none is. A byte may be marked falsely only
// above (in memory: after) a true control byte, since only such a byte
// starts a borrow: on a little-endian machine the lowest bit set is the
// first control byte of the eight. Every byte of a field value passes this
// check, eight at a time.
uint64_t controlBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t below = (w - kOnes * 0x20) & ~w & kHighs;
  const uint64_t del = w ^ (kOnes * 0x7F);
  const uint64_t isDel = (del - kOnes) & ~del & kHighs;
  return below | isDel;
}
static_assert(std::endian::native == std::endian::little, "controlBytes() finds the first byte as the lowest bit");

// True when one of the eight bytes of `w` may be a control byte.
bool mayHoldControl(uint64_t w) { return controlBytes(w) != 0; }

// Field values may hold blanks, tabs, visible ASCII and the bytes 0x80 to 0xFF;
// any other control byte (a stray CR included) could split the field for a
// later reader, so it makes the request malformed.
bool isValueByte(unsigned char c) { return !isControl(c) || c == '\t'; }

// The eight bytes at `p`, checked as one word; only a word that may hold a
// control byte (a tab, say) is looked at byte by byte.
bool areValueBytes8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if (!mayHoldControl(w)) return true;
  for (int j = 0; j < 8; ++j)
    if (!isValueByte(static_cast<unsigned char>(p[j]))) return false;
  return true;
}

bool isValidFieldValue(std::string_view s) {
  const size_t n = s.size();
  if (n < 8) {
    for (char c : s)
      if (!isValueByte(static_cast<unsigned char>(c))) return false;
    return true;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (!areValueBytes8(s.data() + i)) return false;
  // The last bytes, in a word that overlaps the one before.
  return n % 8 == 0 || areValueBytes8(s.data() + n - 8);
}

constexpr bool hostCharOf(unsigned char c) {
  if (isAsciiAlnum(c)) return true;
  return c != 0 && std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Byte classes looked up for every byte of a request line, a field name and
// a Host value.
struct ByteTables {
  bool host[256];
  bool name[256];      // a token byte: may stand in a method or a field name
  bool inTarget[256];  // neither a blank (which ends the target) nor a control byte
  // Also a byte that path escaping keeps, so a "/" target made only of such
  // bytes has no query and no escape and is its own path.
  bool plain[256];
};

constexpr ByteTables makeByteTables() {
  ByteTables t{};
  for (int c = 0; c < 256; ++c) {
    const unsigned char u = static_cast<unsigned char>(c);
    t.host[c] = hostCharOf(u);
    t.name[c] = isTokenChar(u);
    t.inTarget[c] = u != ' ' && !isControl(u);
    t.plain[c] = t.inTarget[c] && isPathKeptByte(u);
  }
  return t;
}

constexpr ByteTables kBytes = makeByteTables();

// The length of the field name at the start of `line`: the run of token
// bytes, which must end at a colon. npos when it does not, or is empty.
size_t fieldNameLength(std::string_view line) {
  const size_t i = leadingRun(line, kBytes.name);
  if (i == 0 || i == line.size() || line[i] != ':') return std::string_view::npos;
  return i;
}

}  // namespace

// Where the two blanks of "method SP target SP version" stand, and whether
// every byte of the target is one that path escaping keeps.
struct RequestLineSplit {
  size_t sp1 = 0;
  size_t sp2 = 0;
  bool plain = false;
};

namespace {

// Finds both blanks of a request line at the start of `s` in one pass that
// checks every byte before the second: a method of token bytes, a non-empty
// target without control bytes. Neither run can cross a line end (CR and LF
// are control bytes), so `s` may hold more than the line. False when the
// bytes are not such a line, or end before its second blank.
bool splitRequestLine(std::string_view s, RequestLineSplit& out) {
  const size_t n = s.size();
  // Most requests are GETs: their method and its blank in one comparison.
  const size_t sp1 = n > 4 && s.substr(0, 4) == "GET " ? 3 : leadingRun(s, kBytes.name);
  if (sp1 == 0 || sp1 == n || s[sp1] != ' ') return false;
  const size_t from = sp1 + 1;
  size_t sp2 = from + leadingRun(s.substr(from), kBytes.plain);
  const bool plain = sp2 == n || !kBytes.inTarget[static_cast<unsigned char>(s[sp2])];
  if (!plain) sp2 += leadingRun(s.substr(sp2), kBytes.inTarget);
  if (sp2 == from || sp2 == n || s[sp2] != ' ') return false;
  out = RequestLineSplit{sp1, sp2, plain};
  return true;
}

// True when one of the eight bytes of `w` is a LF.
bool holdsLf(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t x = w ^ (kOnes * '\n');
  return ((x - kOnes) & ~x & (kOnes * 0x80)) != 0;
}

// A line found whole in one pass over its bytes, without a search for its
// end first: its size (its line end left out) and where the next line
// starts.
struct WholeLine {
  size_t size = 0;
  size_t next = 0;
};

// The request line at the start of `s` when it is whole there and has the
// usual shape: both blanks found (splitRequestLine), then the eight bytes of
// a version and its line end. Rule that keeps it equal to the search for
// the line's LF: the runs before the second blank hold no LF, nor do the
// eight bytes after it, so the line end right after them is the line's
// first LF. Anything else (a longer or shorter version, bytes still to
// come) is left to that search.
bool wholeRequestLine(std::string_view s, RequestLineSplit& split, WholeLine& line) {
  if (!splitRequestLine(s, split)) return false;
  const size_t end = split.sp2 + 9;  // the byte after the version
  if (end >= s.size()) return false;
  uint64_t version;
  std::memcpy(&version, s.data() + split.sp2 + 1, 8);
  if (holdsLf(version)) return false;
  if (s[end] == '\n') {
    line = WholeLine{end, end + 1};
    return true;
  }
  if (s[end] == '\r' && end + 1 < s.size() && s[end + 1] == '\n') {
    line = WholeLine{end, end + 2};
    return true;
  }
  return false;
}

// The field line at the start of `s` when it is whole there and every byte
// of it is allowed: a name of token bytes up to the colon, a value checked
// eight bytes at a time, and its line end, all in one pass; or the empty
// line that ends the block (`colon` 0). Rule that keeps it equal to the
// search for the line's LF and the checks of onFieldLine(): the pass stops
// at the first byte that is not allowed in a value, and only a LF, or a CR
// right before one, is taken as the line end there; a continuation line, a
// byte not allowed, or bytes still to come are left to that search.
bool wholeFieldLine(std::string_view s, size_t& colon, WholeLine& line) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n >= 1 && p[0] == '\n') {
    colon = 0;
    line = WholeLine{0, 1};
    return true;
  }
  if (n >= 2 && p[0] == '\r' && p[1] == '\n') {
    colon = 0;
    line = WholeLine{0, 2};
    return true;
  }
  colon = leadingRun(s, kBytes.name);
  if (colon == 0 || colon >= n || p[colon] != ':') return false;
  size_t v = colon + 1;
  while (v < n) {
    if (v + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + v, 8);
      const uint64_t controls = controlBytes(w);
      if (controls == 0) {
        v += 8;
        continue;
      }
      // The first control byte of the word (a tab passes, and the bytes
      // after it are looked at anew).
      v += static_cast<size_t>(__builtin_ctzll(controls)) / 8;
    }
    if (!isValueByte(p[v])) break;
    ++v;
  }
  if (v == n) return false;
  if (p[v] == '\n') {
    line = WholeLine{v, v + 1};
    return true;
  }
  if (p[v] == '\r' && v + 1 < n && p[v + 1] == '\n') {
    line = WholeLine{v, v + 2};
    return true;
  }
  return false;
}

// "HTTP/1.0", "HTTP/1.1", or "HTTP/" digit "." digit; nothing longer, so
// "HTTP/12.0" is malformed rather than an unsupported version.
bool parseVersion(std::string_view v, int& major, int& minor) {
  // The usual version in one comparison.
  if (v == "HTTP/1.1") {
    major = minor = 1;
    return true;
  }
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !isAsciiDigit(static_cast<unsigned char>(v[5])) || v[6] != '.' ||
      !isAsciiDigit(static_cast<unsigned char>(v[7])))
    return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// The path as sent, decoded. The request must carry a decoded path for the
// router and the file server, so a malformed escape here makes the whole
// target malformed. rawPath is kept only when re-encoding the decoded path
// would not give back what the client sent.
bool setPath(std::string_view sent, Url& url) {
  std::optional<std::string> decoded = percentDecode(sent);
  if (!decoded) return false;
  url.path = std::move(*decoded);
  if (!isEscapedForm(url.path, sent)) url.rawPath = std::string(sent);
  return true;
}

// Splits off the query at the first "?". Escapes in the query are kept as sent
// and not checked: the query is handed on raw and nothing here decodes it. It
// stays in the target, where RequestHead::rawQuery() finds it: the same first
// "?", since neither a scheme nor the "//" in front of an authority holds one.
std::string_view cutQuery(std::string_view target, Url& url) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return target;
  url.forceQuery = q + 1 == target.size();
  return target.substr(0, q);
}

// The usual target: "/" and then only bytes that path escaping keeps. It has
// no query, nothing to decode and nothing raw to keep: every member of `url`
// is set, whatever it held before, and the path is the target itself.
void setPlainTarget(std::string_view target, Url& url) {
  url.scheme.clear();
  url.host.clear();
  url.path.assign(target);
  url.rawPath.clear();
  url.forceQuery = false;
  url.pathIsPlain = true;
}

// Fills a fresh `url` from any other target that is known to be non-empty
// and free of control bytes. Forms: "*"; origin ("/path?query"); for
// CONNECT, authority ("host:port", kept whole as the host, no path);
// absolute ("scheme:..."). An absolute target with "//" carries an authority
// whose user information is dropped; one without it and without a leading
// "/" (an opaque "scheme:x") leaves the path empty, which the router treats
// as any path-less target.
bool parseTarget(std::string_view method, std::string_view target, Url& url) {
  if (target == "*") return setPath(target, url);
  if (target.front() == '/') return setPath(cutQuery(target, url), url);
  if (method == "CONNECT") {
    // The authority form is a host and a port only: anything that would make
    // it a path, a query or user information is refused.
    if (target.find_first_of("/?#@") != std::string_view::npos) return false;
    url.host = std::string(target);
    return true;
  }

  auto schemeChar = [](char c) {
    return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!isAsciiAlpha(static_cast<unsigned char>(target.front()))) return false;
  size_t colon = 1;
  while (colon < target.size() && schemeChar(target[colon])) ++colon;
  if (colon == target.size() || target[colon] != ':') return false;
  url.scheme = std::string(target.substr(0, colon));

  std::string_view rest = cutQuery(target.substr(colon + 1), url);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    url.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return true;  // opaque: no path
  }
  return setPath(rest, url);
}

}  // namespace

std::string_view parseErrorReply(ParseError e) {
  switch (e) {
    case ParseError::None: return {};
    case ParseError::BadRequest: return kReplyBadRequest;
    case ParseError::MissingHost: return kReplyMissingHost;
    case ParseError::MalformedHost: return kReplyMalformedHost;
    case ParseError::HeaderTooLarge: return kReplyTooLarge;
    case ParseError::UnsupportedTransferEncoding: return kReplyUnsupportedTe;
    case ParseError::VersionNotSupported: return kReplyVersion;
  }
  return kReplyBadRequest;
}

void RequestParser::reset(bool afterPost) {
  phase_ = afterPost ? Phase::SkipLeading : Phase::RequestLine;
  lineStart_ = 0;
  scanned_ = 0;
  consumed_ = 0;
  fieldLines_ = 0;
  hostFields_ = 0;
  lengthFields_ = 0;
  codingFields_ = 0;
  preface_ = false;
  error_ = ParseError::None;
  // A parser is usually made for one request and reset while still fresh.
  if (touched_) {
    heldUrl_.reset();
    laterLines_.clear();
  }
  touched_ = false;
}

RequestParser::Status RequestParser::fail(ParseError e) {
  phase_ = Phase::Failed;
  error_ = e;
  return Status::Error;
}

// parse() runs for every request, and the members marked always_inline
// below run inside it once a request or once a line: each is made a part of
// it (g++ and clang both honour the mark), which spares a call's saved
// registers and lets parse() keep its state in registers across them, some
// hundred instructions a request. Mark another function so only when
// bench/request_path.sh shows that it pays: splitRequestLine(), for one,
// costs more inlined than called.

RequestParser::Status RequestParser::parse(std::string_view data, Request& out) {
  if (phase_ == Phase::Done) return Status::Complete;
  if (phase_ == Phase::Failed) return Status::Error;
  touched_ = true;

  // Nothing past the size limit is ever looked at: a header block that does
  // not end inside it is refused however much more has been received.
  std::string_view window = data.substr(0, std::min(data.size(), kMaxHeaderBytes));
  // Until the request line is read, each call may choose to take a long
  // request line at once: when the bytes end with an empty line, this call
  // reaches the end of the block (or an error), so nothing it takes is held
  // while more bytes are awaited. That is the usual request, whole in one
  // read.
  if (phase_ != Phase::Fields) wholeBlock_ = endsWithEmptyLine(window);

  if (phase_ == Phase::SkipLeading) {
    size_t i = 0;
    while (i < window.size() && i < 4 && (window[i] == '\r' || window[i] == '\n')) ++i;
    // Fewer than four bytes so far, all of them CR or LF: more may follow.
    if (i < 4 && i == window.size()) return Status::NeedMore;
    lineStart_ = scanned_ = i;
    phase_ = Phase::RequestLine;
  }

  const char* base = window.data();
  for (;;) {
    // Every line starts inside the window (lineStart_ <= window.size()).
    const size_t offset = lineStart_;
    const std::string_view rest(base + offset, window.size() - offset);
    std::string_view line;
    // Found on the way by the one-pass look at a line: the request line's
    // blanks, a field line's colon.
    RequestLineSplit split;
    size_t colon = 0;
    WholeLine whole;
    // The first look at a line tries to take it whole in one pass; bytes
    // that pass has looked at are searched again only if it fails, once.
    const bool found = scanned_ == offset && (phase_ == Phase::RequestLine ? wholeRequestLine(rest, split, whole)
                                                                           : wholeFieldLine(rest, colon, whole));
    if (found) {
      line = rest.substr(0, whole.size);
      lineStart_ = scanned_ = offset + whole.next;
    } else {
      // Line ends: LF, with an optional CR before it. Bare LF is accepted as
      // many simple clients and test tools send it; a CR anywhere else is a
      // control byte and refused by the checks of each line.
      const void* lf =
          scanned_ < window.size() ? std::memchr(base + scanned_, '\n', window.size() - scanned_) : nullptr;
      if (lf == nullptr) {
        scanned_ = std::max(scanned_, window.size());
        if (window.size() >= kMaxHeaderBytes) return fail(ParseError::HeaderTooLarge);
        return Status::NeedMore;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base);
      line = window.substr(offset, end - offset);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lineStart_ = scanned_ = end + 1;
    }

    ParseError e;
    if (phase_ == Phase::RequestLine) {
      if (!found && !splitRequestLine(line, split)) e = ParseError::BadRequest;
      else
        e = onRequestLine(line, offset, split);
      phase_ = Phase::Fields;
      if (heldUrl_ && !wholeBlock_ && line.size() > kHeldRequestLine) {
        // Checked; the target is parsed again with the fields, so that a
        // long line is not held twice while the rest of the block is awaited.
        heldUrl_.reset();
      }
    } else if (line.empty()) {
      RequestHead& head = out;
      takeRequestLine(window, head);
      takeFields(window, head);
      e = finishHeader(head);
      if (e == ParseError::None) {
        consumed_ = lineStart_;
        phase_ = Phase::Done;
        return Status::Complete;
      }
    } else if (found) {
      e = addFieldLine(line, offset, colon);
    } else {
      e = onFieldLine(line, offset);
    }
    if (e != ParseError::None) return fail(e);
  }
}

[[gnu::always_inline]] inline ParseError RequestParser::onRequestLine(std::string_view line, size_t offset,
                                                                      const RequestLineSplit& split) {
  // method SP target SP version, with exactly these two blanks: a target
  // cannot hold a blank, and a third blank makes the version malformed.
  const size_t sp1 = split.sp1, sp2 = split.sp2, n = line.size();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);

  int major = 0, minor = 0;
  if (!parseVersion(version, major, minor)) return ParseError::BadRequest;
  // The usual target is its own path: nothing to parse now or later.
  plainTarget_ = split.plain && target.front() == '/';
  if (!plainTarget_ && !parseTarget(method, target, heldUrl_.emplace())) return ParseError::BadRequest;

  // The HTTP/2 preface is let through so that the router can refuse it with
  // a proper HTTP/1.1 reply; every other major version but 1 is refused here.
  preface_ = method == "PRI" && target == "*" && version == "HTTP/2.0";
  if (major != 1 && !preface_) return ParseError::VersionNotSupported;

  requestLineStart_ = offset;
  requestLineSize_ = n;
  methodSize_ = sp1;
  targetEnd_ = sp2;
  protoMajor_ = major;
  protoMinor_ = major == 1 && minor > 1 ? 1 : minor;
  return ParseError::None;
}

// Sets every member of the request line's part of the head, whatever `r`
// held before, from the line that onRequestLine() checked.
[[gnu::always_inline]] inline void RequestParser::takeRequestLine(std::string_view block, RequestHead& r) {
  const std::string_view line = block.substr(requestLineStart_, requestLineSize_);
  const std::string_view method = line.substr(0, methodSize_);
  const std::string_view target = line.substr(methodSize_ + 1, targetEnd_ - methodSize_ - 1);
  r.method.assign(method);
  r.isHead = method == "HEAD";
  r.target.assign(target);
  Url& url = r.url;
  if (plainTarget_) {
    setPlainTarget(target, url);
  } else if (heldUrl_) {
    url = std::move(*heldUrl_);
    heldUrl_.reset();
  } else {
    // A long line, checked when it was read: it parses the same now.
    url = Url{};
    parseTarget(method, target, url);
  }
  r.protoMajor = protoMajor_;
  r.protoMinor = protoMinor_;
}

ParseError RequestParser::onFieldLine(std::string_view line, size_t offset) {
  if (isOws(static_cast<unsigned char>(line.front()))) {
    // An obsolete line folding: the continuation is part of the field above
    // and joins its value with one blank. Before any field there is nothing
    // to continue.
    if (fieldLines_ == 0 || !isValidFieldValue(line)) return ParseError::BadRequest;
    fieldLine(fieldLines_ - 1).folded = true;
    return ParseError::None;
  }

  if (fieldLines_ == kMaxFieldLines) return ParseError::HeaderTooLarge;
  // Checked now, taken with the rest of the block. The name runs up to the
  // colon and must be a token: one pass finds the colon and checks every
  // byte before it.
  const size_t colon = fieldNameLength(line);
  if (colon == std::string_view::npos || !isValidFieldValue(line.substr(colon + 1))) return ParseError::BadRequest;
  return addFieldLine(line, offset, colon);
}

[[gnu::always_inline]] inline ParseError RequestParser::addFieldLine(std::string_view line, size_t offset,
                                                                     size_t colon) {
  if (fieldLines_ == kMaxFieldLines) return ParseError::HeaderTooLarge;
  // The fields that the end of the block looks at are counted on the way,
  // so that a request without them costs that check nothing.
  const std::string_view name = line.substr(0, colon);
  switch (colon) {
    case 4:
      if (equalsIgnoreCase(name, "Host") && hostFields_++ == 0) hostLine_ = fieldLines_;
      break;
    case 14: lengthFields_ += equalsIgnoreCase(name, "Content-Length"); break;
    case 17: codingFields_ += equalsIgnoreCase(name, "Transfer-Encoding"); break;
    default: break;
  }
  if (fieldLines_ >= kInlineFieldLines) laterLines_.emplace_back();
  fieldLine(fieldLines_) = FieldLine{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset + colon),
                                     static_cast<uint32_t>(offset + line.size()), false};
  ++fieldLines_;
  return ParseError::None;
}

// Takes the fields of the complete block, whose every line has been checked,
// into `r`: each field with its name capitalized, its value trimmed and
// continuation lines joined to it.
[[gnu::always_inline]] inline void RequestParser::takeFields(std::string_view block, RequestHead& r) {
  r.header.clear();
  r.header.reserve(fieldLines_);
  // One field for each field line, in their order: field i is the line i
  // (finishHeader() finds the Host field so).
  const char* b = block.data();
  for (size_t i = 0; i < fieldLines_; ++i) {
    const FieldLine& f = fieldLine(i);
    // The block's bytes may be read to its end (see addCapitalized).
    std::string& value =
        r.header.addCapitalized(std::string_view(b + f.start, f.colon - f.start),
                                trimOws(std::string_view(b + f.colon + 1, f.end - f.colon - 1)), b + block.size());
    if (f.folded) {
      // Continuation lines start with a blank; the next field line and the
      // empty line that ends the block do not.
      size_t pos = f.end + (block[f.end] == '\r' ? 2 : 1);
      while (isOws(static_cast<unsigned char>(block[pos]))) {
        size_t lf = block.find('\n', pos);
        std::string_view line = block.substr(pos, lf - pos);
        if (line.back() == '\r') line.remove_suffix(1);
        joinFolded(value, line);
        pos = lf + 1;
      }
    }
  }
}

// Checks that need the whole header block, in this order: repeated Host,
// body framing (501 before a bad length), then the Host rules.
[[gnu::always_inline]] inline ParseError RequestParser::finishHeader(RequestHead& r) {
  r.bodyFraming = BodyFraming::None;
  r.contentLength = 0;
  r.lengthBesideChunked = false;
  if (hostFields_ > 1) return ParseError::BadRequest;
  const Header& fields = r.header;

  // The Host field is the field of its line, read before the framing below
  // may remove fields and move the others; its faults are reported after the
  // framing's.
  const std::string* hostField = hostFields_ == 0 ? nullptr : &fields.fields()[hostLine_].value;
  const bool hostMalformed = hostField != nullptr && leadingRun(*hostField, kBytes.host) != hostField->size();

  // Transfer-Encoding counts only from HTTP/1.1 on; a 1.0 request is framed
  // by Content-Length whatever it says. The field stays in the header so the
  // connection can see that a 1.0 client sent one.
  bool chunked = false;
  if (codingFields_ > 0 && r.atLeast11()) {
    if (codingFields_ != 1 || !equalsIgnoreCase(r.header.value("Transfer-Encoding"), "chunked"))
      return ParseError::UnsupportedTransferEncoding;
    chunked = true;
  }

  // Content-Length is checked even beside chunked framing: a malformed or
  // contradictory length is a sign of a request built to be read differently
  // by different servers. Repeats of one value collapse into one field.
  std::optional<int64_t> length;
  if (lengthFields_ > 0) {
    std::string first(r.header.value("Content-Length"));
    for (const Header::Field& f : fields.fields())
      if (std::string_view(f.name) == "Content-Length" && f.value != first) return ParseError::BadRequest;
    length = parseDecimal(first);
    if (!length) return ParseError::BadRequest;
    if (lengthFields_ > 1) r.header.set("Content-Length", first);
  }
  if (chunked) {
    // Chunked framing wins; the length would only mislead later readers.
    r.lengthBesideChunked = length.has_value();
    r.header.del("Content-Length");
    r.bodyFraming = BodyFraming::Chunked;
  } else if (length) {
    r.bodyFraming = BodyFraming::Length;
    r.contentLength = *length;
  }

  if (hostFields_ == 0 && r.atLeast11() && std::string_view(r.method) != "CONNECT" && !preface_)
    return ParseError::MissingHost;
  if (hostMalformed) return ParseError::MalformedHost;
  return ParseError::None;
}

}  // namespace tovrin
