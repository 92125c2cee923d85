#include "route/router.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "http/header.h"
#include "http/response.h"
#include "http/url.h"
#include "route/error_reply.h"
#include "route/html.h"

namespace tovrin {

namespace {

constexpr std::string_view kMethodNotAllowedText = "Method Not Allowed";

// A path without "%": each of its segments is its own decoded form, so it
// can be matched as text.
bool holdsNoEscape(std::string_view path) { return path.find('%') == std::string_view::npos; }

// Cleans a percent-encoded path: runs of "/" collapse, "." segments go, ".."
// takes the segment before it along and never climbs above the root. Only the
// literal dots count: an encoded dot is ordinary text to the router, and the
// static site has to cope with it. A trailing "/" survives unless the result
// is the root. One pass over the input with a stack of views, so a path of
// thousands of slashes or dots costs linear time.
//
// The file handler cleans names by rules of its own (content/site_path.cpp),
// and the two must stay apart: this one keeps the trailing "/" (a subtree
// route and the redirect to "path/" depend on it), works on the encoded path
// and always yields a rooted path; the site's drops the trailing "/", works
// on the decoded path joined to a root that may be relative, and lets a
// relative root's leading ".." stand.
std::string cleanMatchPath(std::string_view p) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out.push_back('/');
  return out;
}

// True when cleanMatchPath(p) == p: rooted, and no segment empty, "." or ".."
// but for an empty last one (a trailing "/"). Most requests ask for a clean
// path, and this check costs no copy.
// The bytes of `x` that are zero, as 0x80 in each of them and 0 in every
// other: exactly, with no byte marked by a borrow from its neighbour.
constexpr uint64_t zeroBytes(uint64_t x) {
  constexpr uint64_t k7f = 0x7f7f7f7f7f7f7f7f;
  return ~(((x & k7f) + k7f) | x | k7f);
}

// Whether one of the bytes p[at] .. p[at + 7] is a "/" followed by "." or
// "/" (it reads p[at] .. p[at + 8]): the only ways a path can hold an
// empty, "." or ".." segment.
bool slashBeforeDotOrSlash(const char* p, size_t at) {
  constexpr uint64_t kSlashes = 0x2f2f2f2f2f2f2f2f, kDots = 0x2e2e2e2e2e2e2e2e;
  uint64_t here, next;
  std::memcpy(&here, p + at, sizeof here);
  std::memcpy(&next, p + at + 1, sizeof next);
  return (zeroBytes(here ^ kSlashes) & (zeroBytes(next ^ kDots) | zeroBytes(next ^ kSlashes))) != 0;
}

bool isCleanMatchPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Most paths hold no "/" followed by "." or "/" at all, and such a rooted
  // path is clean: that is looked for eight byte pairs at a time, the last
  // eight pairs in a word of their own. A path that holds one (a segment
  // may begin with a dot and be clean all the same), and a short path, are
  // decided segment by segment below.
  if (p.size() >= 9) {
    bool suspect = slashBeforeDotOrSlash(p.data(), p.size() - 9);
    for (size_t at = 0; at + 9 <= p.size() && !suspect; at += 8) suspect = slashBeforeDotOrSlash(p.data(), at);
    if (!suspect) return true;
  }
  // One pass over the bytes, in line: request paths are short, and a call
  // of memchr for each segment costs more.
  const char* seg = p.data() + 1;
  const char* end = p.data() + p.size();
  for (const char* c = seg;; ++c) {
    if (c != end && *c != '/') continue;
    const size_t n = static_cast<size_t>(c - seg);
    if (n == 0 && c != end) return false;
    if (n == 1 && seg[0] == '.') return false;
    if (n == 2 && seg[0] == '.' && seg[1] == '.') return false;
    if (c == end) return true;
    seg = c + 1;
  }
}

// A request segment is compared in decoded form; one whose escapes are
// malformed is compared as it stands. %2F stays inside its segment because the
// path was split before decoding.
bool segmentEquals(std::string_view seg, const std::string& want) {
  // Decoding never lengthens a segment, and one left as it stands is
  // compared as it stands: a shorter segment, or a different one of the same
  // length, can never match.
  if (seg.size() < want.size() || (seg.size() == want.size() && seg != want)) return false;
  if (holdsNoEscape(seg)) return seg == want;
  std::optional<std::string> decoded = percentDecode(seg);
  return decoded ? *decoded == want : seg == want;
}

// Equal bytes, compared in line: the texts a route compares are short (a
// route's path, a subtree's root), and a call of memcmp costs more than the
// comparison. Up to 16 bytes are compared as two overlapping words of the
// largest size that fits (as base/short_copy.h copies them), longer texts a
// word at a time with the last word overlapping.
template <typename Word>
[[gnu::always_inline]] inline bool sameWordAt(const char* a, const char* b, size_t at) {
  Word x, y;
  std::memcpy(&x, a + at, sizeof x);
  std::memcpy(&y, b + at, sizeof y);
  return x == y;
}
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    for (size_t at = 0; at + 8 < n; at += 8) {
      if (!sameWordAt<uint64_t>(a, b, at)) return false;
    }
    return sameWordAt<uint64_t>(a, b, n - 8);
  }
  if (n >= 4) return sameWordAt<uint32_t>(a, b, 0) && sameWordAt<uint32_t>(a, b, n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
[[gnu::always_inline]] inline bool startsWith(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && sameBytes(text.data(), head.data(), head.size());
}
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// A method name of at most eight bytes packed into a word, zero-filled; 0 for
// a longer one (and for none). A method is a token, which holds no zero
// byte, so two names that pack are equal exactly when their words are: a
// route compares its method with the request's in one step, and only a
// name too long to pack as text. Made once for each route and for each
// request.
uint64_t methodWord(std::string_view method) {
  if (method.empty() || method.size() > sizeof(uint64_t)) return 0;
  // Byte by byte: a copy of a length not known here would be a call.
  uint64_t word = 0;
  for (size_t i = 0; i < method.size(); ++i) word |= uint64_t{static_cast<unsigned char>(method[i])} << (8 * i);
  return word;
}

// Clients resolve Location themselves, so bytes outside ASCII are escaped.
std::string locationValue(std::string_view target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(target.size());
  for (char ch : target) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

RouteDecision redirectTo(const Request& r, const std::string& path) {
  RouteDecision d;
  d.outcome = RouteOutcome::Redirect;
  d.status = 307;
  std::string target = path;
  if (const std::string_view query = r.rawQuery(); !query.empty()) {
    target.push_back('?');
    target.append(query);
  }
  d.location = locationValue(target);
  d.htmlType = r.isHead || r.method == "GET";
  if (r.method == "GET") {
    d.body = "<a href=\"" + htmlEscape(target) + "\">Temporary Redirect</a>.\n\n";
  }
  return d;
}

}  // namespace

void Router::add(std::string_view pattern, Chain chain) {
  auto refuse = [&](std::string_view why) {
    throw std::invalid_argument("route pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!chain.handler) refuse("no handler");

  Route rt;
  rt.text = std::string(pattern);
  rt.chain = std::move(chain);

  std::string_view path = pattern;
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    std::string_view method = pattern.substr(0, blank);
    if (!isToken(method)) refuse("the method is not a token");
    rt.method = std::string(method);
    rt.methodWord = methodWord(method);
    rt.getMethod = method == "GET";
    path = pattern.substr(blank + 1);
  }
  // Host patterns and wildcards are not part of this router's language.
  if (path.empty() || path.front() != '/') refuse("the path must begin with \"/\"");
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '{' || c == '}') refuse("the path holds a character that is not allowed");
  }

  rt.subtree = path.back() == '/';
  std::string_view inner = path.substr(1, path.size() - 1 - (rt.subtree ? 1 : 0));
  if (!inner.empty()) {
    size_t pos = 0;
    while (pos <= inner.size()) {
      size_t end = inner.find('/', pos);
      if (end == std::string_view::npos) end = inner.size();
      std::string_view seg = inner.substr(pos, end - pos);
      // Requests are cleaned before lookup, so such a segment could never match.
      if (seg.empty() || seg == "." || seg == "..") refuse("the path is not clean");
      std::optional<std::string> decoded = percentDecode(seg);
      if (!decoded) refuse("the path holds a malformed escape");
      rt.segments.push_back(std::move(*decoded));
      pos = end + 1;
    }
  }
  const bool slashInSegment = std::any_of(rt.segments.begin(), rt.segments.end(),
                                          [](const std::string& s) { return s.find('/') != std::string::npos; });
  if (!slashInSegment) {
    rt.plainPath = "/";
    for (const std::string& seg : rt.segments) rt.plainPath.append(seg).push_back('/');
    if (!rt.subtree && !rt.segments.empty()) rt.plainPath.pop_back();
  }

  for (const Route& other : routes_) {
    if (other.method == rt.method && other.subtree == rt.subtree && other.segments == rt.segments) {
      refuse("it conflicts with \"" + other.text + "\"");
    }
  }
  routes_.push_back(std::move(rt));
  // The packed table points into the routes, which the push may have moved.
  plain_.clear();
  for (const Route& r : routes_) {
    if (r.plainPath.empty()) continue;
    plain_.push_back(PlainRoute{r.plainPath.data(), r.plainPath.size(), r.segments.size(), r.subtree, r.method.empty(),
                                r.getMethod, r.methodWord, &r});
  }
}

// admitsPath for a rooted path without escapes: every segment is its own
// decoded form, so the segments match exactly when the texts do. Inlined in
// the lookup, which runs it for every route of every request.
[[gnu::always_inline]] inline bool Router::admitsPlainPath(const Route& rt, std::string_view path, bool& exact) {
  if (rt.plainPath.empty()) return false;
  if (rt.subtree) {
    if (!startsWith(path, rt.plainPath)) return false;
    exact = path.size() == rt.plainPath.size();
    return true;
  }
  exact = true;
  return sameText(path, rt.plainPath);
}

[[gnu::always_inline]] inline int Router::methodRank(const Route& rt, uint64_t word, const RequestHead& r) {
  if (rt.method.empty()) return 2;
  // A route's word is 0 only for a name too long to pack, which no request
  // whose name packs can have.
  if (rt.methodWord != 0 ? rt.methodWord == word : rt.method == r.method) return 0;
  if (r.isHead && rt.getMethod) return 1;
  return -1;
}

bool Router::admitsPath(const Route& rt, std::string_view path, bool plain, bool& exact) {
  if (path.empty() || path.front() != '/') return false;
  if (plain) return admitsPlainPath(rt, path, exact);
  // pos walks the segments after the leading "/"; it lands one past the end
  // of the path when the last segment has been consumed.
  size_t pos = 1;
  for (const std::string& want : rt.segments) {
    if (pos > path.size()) return false;
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (!segmentEquals(path.substr(pos, end - pos), want)) return false;
    pos = end + 1;
  }
  if (rt.subtree) {
    // A "/" must follow the root's segments; the root itself is the exact case.
    if (pos > path.size()) return false;
    exact = pos == path.size();
    return true;
  }
  exact = true;
  return pos == path.size() + 1;
}

Router::Match Router::lookup(std::string_view path, bool plain, const RequestHead& r) const {
  if (plain && !path.empty() && path.front() == '/') return lookupPlain(path, r);
  Match best;
  int bestRank = 0;
  size_t bestDepth = 0;
  const uint64_t word = methodWord(r.method);
  for (const Route& rt : routes_) {
    bool exact = false;
    const int rank = methodRank(rt, word, r);
    if (rank < 0) continue;
    if (plain && rt.subtree && rt.plainPath.size() == path.size() + 1 && startsWith(rt.plainPath, path)) {
      best.subtreeRootBelow = true;
    }
    if (!admitsPath(rt, path, plain, exact)) continue;
    // One path, many routes: a route for exactly that path beats a subtree, a
    // deeper subtree beats a shallower one, then the method decides.
    size_t depth = rt.subtree ? rt.segments.size() : static_cast<size_t>(-1);
    if (best.route == nullptr || depth > bestDepth || (depth == bestDepth && rank < bestRank)) {
      best.route = &rt;
      best.exact = exact;
      bestRank = rank;
      bestDepth = depth;
    }
  }
  return best;
}

Router::Match Router::lookupPlain(std::string_view path, const RequestHead& r) const {
  // The rules of lookup() above, over the packed table: a route admits the
  // path when its plain path is the path (a subtree: begins it), which is
  // what admitsPath() finds segment by segment for a path without escapes.
  Match best;
  int bestRank = 0;
  size_t bestDepth = 0;
  const uint64_t word = methodWord(r.method);
  auto rankOf = [&](const PlainRoute& pr) {
    if (pr.anyMethod) return 2;
    // A word of 0 is a name too long to pack, which no request whose name
    // packs can have.
    if (pr.methodWord != 0 ? pr.methodWord == word : pr.route->method == r.method) return 0;
    return r.isHead && pr.getMethod ? 1 : -1;
  };
  for (const PlainRoute& pr : plain_) {
    // The path first: most routes fail on it, most of them by its length
    // alone. A subtree whose root is the path and "/" cannot admit it.
    bool exact;
    if (pr.subtree) {
      if (pr.size > path.size()) {
        if (pr.size == path.size() + 1 && sameBytes(pr.path, path.data(), path.size()) && rankOf(pr) >= 0) {
          best.subtreeRootBelow = true;
        }
        continue;
      }
      if (!sameBytes(pr.path, path.data(), pr.size)) continue;
      exact = pr.size == path.size();
    } else {
      if (pr.size != path.size() || !sameBytes(pr.path, path.data(), pr.size)) continue;
      exact = true;
    }
    const int rank = rankOf(pr);
    if (rank < 0) continue;
    const size_t depth = pr.subtree ? pr.depth : static_cast<size_t>(-1);
    if (best.route == nullptr || depth > bestDepth || (depth == bestDepth && rank < bestRank)) {
      best.route = pr.route;
      best.exact = exact;
      bestRank = rank;
      bestDepth = depth;
    }
  }
  return best;
}

bool Router::hasSubtreeRootAt(std::string_view path, bool plain, const RequestHead& r) const {
  std::string withSlash;
  const uint64_t word = methodWord(r.method);
  for (const Route& rt : routes_) {
    if (!rt.subtree || methodRank(rt, word, r) < 0) continue;
    if (plain) {
      // The root's text is the path and its "/".
      if (!rt.plainPath.empty() && rt.plainPath.size() == path.size() + 1 && rt.plainPath.starts_with(path)) {
        return true;
      }
      continue;
    }
    if (withSlash.empty()) withSlash = std::string(path) + '/';
    bool exact = false;
    if (admitsPath(rt, withSlash, false, exact) && exact) return true;
  }
  return false;
}

void Router::collectAllowed(std::string_view path, std::vector<std::string>& out) const {
  const bool plain = holdsNoEscape(path);
  for (const Route& rt : routes_) {
    // A route for every method would have matched; it names nothing to allow.
    if (rt.method.empty()) continue;
    bool exact = false;
    if (admitsPath(rt, path, plain, exact)) out.push_back(rt.method);
  }
}

RouteDecision Router::route(const Request& r) const {
  std::optional<RouteDecision> own;
  if (const Route* rt = decide(r, &own)) {
    RouteDecision d;
    d.outcome = RouteOutcome::Dispatch;
    d.route = static_cast<size_t>(rt - routes_.data());
    return d;
  }
  return std::move(*own);
}

const Router::Route* Router::decide(const Request& r, std::optional<RouteDecision>* own) const {
  if (std::string_view(r.target) == "*") {
    if (own == nullptr) return nullptr;
    RouteDecision& d = own->emplace();
    d.outcome = RouteOutcome::AsteriskForm;
    d.status = 400;
    d.closeConnection = r.atLeast11();
    return nullptr;
  }

  // The usual request: no raw path, a path that is its own escaped form and
  // clean, not CONNECT, and a route that takes it without a redirect to
  // its subtree. The steps below would decide it the same way (the match
  // path is the path, nothing is cleaned, the lookup is lookupPlain()),
  // here with nothing else looked at; every other request is decided by
  // them from the start.
  const bool plainPath = r.url.pathIsPlain && r.url.rawPath.empty();
  const bool connect = std::string_view(r.method) == "CONNECT";
  if (plainPath && !connect && isCleanMatchPath(r.url.path)) {
    const std::string_view path = r.url.path;
    const Match m = lookupPlain(path, r);
    if (m.route != nullptr && (m.exact || path.back() == '/' || !m.subtreeRootBelow)) return m.route;
  }

  // The match path is the path itself and no copy is made unless the path
  // has a raw form or is not its own escaped form.
  std::string escaped;
  std::string_view matchPath = r.url.path;
  if (!plainPath && (!r.url.rawPath.empty() || !isEscapedForm(r.url.path, r.url.path))) {
    escaped = r.url.escapedPath();
    matchPath = escaped;
  }
  std::string cleaned;
  std::string_view path = matchPath;
  if (!connect && !isCleanMatchPath(matchPath)) {
    cleaned = cleanMatchPath(matchPath);
    path = cleaned;
  }

  // Cleaning only drops bytes, so a plain path stays free of "%".
  const bool noEscape = plainPath || holdsNoEscape(path);
  Match m = lookup(path, noEscape, r);
  if (!m.exact && !path.empty() && path.back() != '/') {
    // Without escapes, the lookup's own pass has looked for that root.
    if (noEscape ? m.subtreeRootBelow : hasSubtreeRootAt(path, noEscape, r)) {
      if (own != nullptr) own->emplace(redirectTo(r, std::string(path) + '/'));
      return nullptr;
    }
  }
  // The usual path was not cleaned and is the same view: no comparison.
  if (!connect && path.data() != matchPath.data() && path != matchPath) {
    if (own != nullptr) own->emplace(redirectTo(r, std::string(path)));
    return nullptr;
  }

  if (m.route == nullptr) {
    if (own == nullptr) return nullptr;
    std::vector<std::string> allowed;
    collectAllowed(path, allowed);
    if (!path.empty() && path.back() != '/') collectAllowed(std::string(path) + '/', allowed);
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) allowed.emplace_back("HEAD");
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    RouteDecision& d = own->emplace();
    if (allowed.empty()) {
      d.outcome = RouteOutcome::NotFound;
      d.status = 404;
      d.errorText = std::string(kNotFoundText);
      return nullptr;
    }
    d.outcome = RouteOutcome::MethodNotAllowed;
    d.status = 405;
    d.errorText = std::string(kMethodNotAllowedText);
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) d.allow.append(", ");
      d.allow.append(allowed[i]);
    }
    return nullptr;
  }
  return m.route;
}

const Chain* Router::select(ResponseWriter& w, Request& r) const {
  // The usual request is dispatched without a decision record of strings to
  // make, or even room for one to clear and tear down.
  if (const Route* rt = decide(r, nullptr)) return &rt->chain;
  return answerOwn(w, r);
}

const Chain* Router::answerOwn(ResponseWriter& w, Request& r) const {
  // decide() is a function of the request alone: deciding again with the
  // record gives the answer the first decision found.
  std::optional<RouteDecision> own;
  if (const Route* rt = decide(r, &own)) return &rt->chain;
  const RouteDecision& d = *own;
  switch (d.outcome) {
    case RouteOutcome::Dispatch: return &routes_[d.route].chain;
    case RouteOutcome::AsteriskForm:
      if (d.closeConnection) w.header().set("Connection", "close");
      w.writeHeader(d.status);
      return nullptr;
    case RouteOutcome::Redirect:
      w.header().set("Location", d.location);
      if (d.htmlType) w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(d.status);
      if (!d.body.empty()) w.write(d.body);
      return nullptr;
    case RouteOutcome::MethodNotAllowed:
      w.header().set("Allow", d.allow);
      errorReply(w, d.errorText, d.status);
      return nullptr;
    case RouteOutcome::NotFound: errorReply(w, d.errorText, d.status); return nullptr;
  }
  return nullptr;
}

}  // namespace tovrin
