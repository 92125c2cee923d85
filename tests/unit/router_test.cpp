#include "route/router.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/response.h"
#include "route/request_cycle.h"
#include "route/service.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using testing::parsedRequest;
using testing::unparsedRequest;

const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

constexpr const char* kPatterns[] = {"/app/", "GET /api/healthz", "GET /admin/metrics", "POST /admin/reset"};

// The service's four routes, each with a handler that records what reached it.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    for (const char* p : kPatterns) {
      std::string pattern = p;
      mux.handle(pattern, [this, pattern](ResponseWriter& w, Request& r) {
        calls.push_back({pattern, &r, w.statusSent()});
      });
    }
  }

  struct Call {
    std::string pattern;
    const Request* request;
    bool statusSentBefore;  // what the writer had sent when the route got it
  };

  Router mux;
  std::vector<Call> calls;
};

// Routes are numbered in registration order, so a table registered from
// `patterns` in order names its route by its pattern.
std::string describe(std::span<const char* const> patterns, const RouteDecision& d) {
  switch (d.outcome) {
    case RouteOutcome::Dispatch: return "route " + std::string(patterns[d.route]);
    case RouteOutcome::AsteriskForm: return "400";
    case RouteOutcome::Redirect: return "307 " + d.location;
    case RouteOutcome::MethodNotAllowed: return "405 " + d.allow;
    case RouteOutcome::NotFound: return "404";
  }
  return "?";
}

TEST_F(RouterTest, DecidesEachRequestByMethodAndTarget) {
  struct Case {
    std::string method, target, expected;
  };
  const std::vector<Case> cases = {
      // The subtree takes every method, standard or not.
      {"GET", "/app/", "route /app/"},
      {"GET", "/app/css/site.css", "route /app/"},
      {"DELETE", "/app/x", "route /app/"},
      {"BREW", "/app/x", "route /app/"},
      {"OPTIONS", "/app/", "route /app/"},
      {"get", "/app/", "route /app/"},
      {"GET", "/app", "307 /app/"},
      {"POST", "/app?a=1", "307 /app/?a=1"},
      {"HEAD", "/app", "307 /app/"},
      {"PUT", "/app", "307 /app/"},
      // Named methods; GET admits HEAD, and names are case-sensitive.
      {"GET", "/api/healthz", "route GET /api/healthz"},
      {"HEAD", "/api/healthz", "route GET /api/healthz"},
      {"POST", "/api/healthz", "405 GET, HEAD"},
      {"get", "/api/healthz", "405 GET, HEAD"},
      {"GET", "/admin/metrics", "route GET /admin/metrics"},
      {"POST", "/admin/metrics", "405 GET, HEAD"},
      {"POST", "/admin/reset", "route POST /admin/reset"},
      {"GET", "/admin/reset", "405 POST"},
      {"HEAD", "/admin/reset", "405 POST"},
      {"post", "/admin/reset", "405 POST"},
      // Nothing else exists.
      {"GET", "/", "404"},
      {"GET", "/index.html", "404"},
      {"GET", "/application", "404"},
      {"GET", "/APP/", "404"},
      {"GET", "/api/healthz/", "404"},
      {"GET", "/api", "404"},
      {"GET", "/admin/", "404"},
      // Cleaning redirects, escapes of the client kept.
      {"GET", "//app//x", "307 /app/x"},
      {"GET", "/app/./index.html", "307 /app/index.html"},
      {"GET", "/app/../admin/metrics", "307 /admin/metrics"},
      {"GET", "/api/healthz/.", "307 /api/healthz"},
      {"GET", "/app/..", "307 /"},
      {"GET", "/app/../..", "307 /"},
      {"GET", "/app/./", "307 /app/"},
      {"POST", "/app/../admin/reset/", "307 /admin/reset/"},
      {"GET", "/x/../app?q=1", "307 /app/?q=1"},
      {"GET", "/x/../%7Eapp%2f", "307 /%7Eapp%2f"},
      {"GET", "/x/../a{b}", "307 /a%7Bb%7D"},
      // A query never changes the route.
      {"GET", "/api/healthz?x=1&y", "route GET /api/healthz"},
      {"GET", "/api/healthz?", "route GET /api/healthz"},
      // Segments are compared decoded; %2F does not split; %2e is no dot.
      {"GET", "/api/health%7A", "route GET /api/healthz"},
      {"GET", "/api/health%7a", "route GET /api/healthz"},
      {"GET", "/api/health%7Az", "404"},
      {"GET", "/%61pi/%68ealthz", "route GET /api/healthz"},
      {"GET", "/app%2Findex.html", "404"},
      {"GET", "/app%2f", "404"},
      {"GET", "/%61pp/", "route /app/"},
      {"GET", "/%61pp", "307 /%61pp/"},
      {"GET", "/app/%2e%2e/admin/metrics", "route /app/"},
      {"GET", "/app/a\"b", "route /app/"},
      // Absolute form: routed by its path alone, whatever the host.
      {"GET", "http://example.com/api/healthz", "route GET /api/healthz"},
      {"GET", "http://other.example:81/app/x?y", "route /app/"},
      {"GET", "http://example.com", "307 /"},
      {"GET", "http://example.com?a=b", "307 /?a=b"},
      // CONNECT: neither cleaned nor redirected for cleaning, but the
      // trailing-slash redirect still applies.
      {"CONNECT", "example.com:443", "404"},
      {"CONNECT", "/app", "307 /app/"},
      {"CONNECT", "//app//x", "404"},
      {"CONNECT", "/app/../admin/metrics", "route /app/"},
      {"CONNECT", "/api/healthz", "405 GET, HEAD"},
      // Raw bytes above 0x7F are matched in their %XX form.
      {"GET", "/app/\xc3\xa9", "route /app/"},
      {"GET", "/\xc3\xa9", "404"},
      {"GET", "/x/../\xc3\xa9?\xc3\xa9=1", "307 /%C3%A9?%c3%a9=1"},
      {"GET", "/x/../app/%C3%A9", "307 /app/%C3%A9"},
      // The asterisk form, any method but OPTIONS (which the server answers).
      {"GET", "*", "400"},
      {"PRI", "*", "400"},
  };
  for (const Case& c : cases) {
    Request r = parsedRequest(c.method, c.target);
    EXPECT_EQ(describe(kPatterns, mux.route(r)), c.expected) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectRepliesCarryLocationTypeAndBody) {
  struct Case {
    std::string method, target, location;
    bool htmlType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/app", "/app/", true, "<a href=\"/app/\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/app", "/app/", true, ""},
      {"POST", "/app?a=1", "/app/?a=1", false, ""},
      {"get", "/app", "/app/", false, ""},
      {"GET", "/x/../app?q=1", "/app/?q=1", true, "<a href=\"/app/?q=1\">Temporary Redirect</a>.\n\n"},
      // A bare "?" is no query.
      {"GET", "/app?", "/app/", true, "<a href=\"/app/\">Temporary Redirect</a>.\n\n"},
      // The body escapes HTML and keeps high bytes; Location escapes high bytes.
      {"GET", "/x/../a'b?<q>&\"\xc3\xa9", "/a'b?<q>&\"%c3%a9", true,
       "<a href=\"/a&#39;b?&lt;q&gt;&amp;&#34;\xc3\xa9\">Temporary Redirect</a>.\n\n"},
  };
  for (const Case& c : cases) {
    RouteDecision d = mux.route(parsedRequest(c.method, c.target));
    SCOPED_TRACE(c.method + " " + c.target);
    ASSERT_EQ(d.outcome, RouteOutcome::Redirect);
    EXPECT_EQ(d.status, 307);
    EXPECT_EQ(d.location, c.location);
    EXPECT_EQ(d.htmlType, c.htmlType);
    EXPECT_EQ(d.body, c.body);
  }
  EXPECT_EQ(mux.route(parsedRequest("GET", "/app")).body.size(), 41u);
}

TEST_F(RouterTest, ErrorAndAsteriskRepliesCarryTheirFields) {
  RouteDecision notFound = mux.route(parsedRequest("GET", "/nowhere"));
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.errorText, "404 page not found");

  RouteDecision notAllowed = mux.route(parsedRequest("POST", "/api/healthz"));
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.errorText, "Method Not Allowed");
  EXPECT_EQ(notAllowed.allow, "GET, HEAD");

  // HTTP/2.0 reaches the router only as the start of the HTTP/2 preface:
  // the parser refuses every other request of that version.
  struct Asterisk {
    std::string method, version;
    bool close;
  };
  for (const Asterisk& a :
       {Asterisk{"GET", "HTTP/1.0", false}, Asterisk{"GET", "HTTP/1.1", true}, Asterisk{"PRI", "HTTP/2.0", true}}) {
    RouteDecision d = mux.route(parsedRequest(a.method, "*", {}, a.version));
    EXPECT_EQ(d.status, 400);
    EXPECT_EQ(d.closeConnection, a.close) << a.method << " " << a.version;
    EXPECT_TRUE(d.body.empty());
  }
}

// What a request served by the router (through the request cycle, as the
// server serves it) puts through the writer: status, the fields in force when
// the status was sent, and the body as it leaves the writer; read from the
// record before the framing adds its own.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Written {
  int status;
  Fields fields;
  std::string body;
};

Written written(const ReplyRecord& reply) {
  Written out{reply.plan().status, {}, ""};
  for (const Header::Field& f : reply.plan().fields.fields()) out.fields.emplace_back(f.name, f.value);
  for (size_t p = 0; p < reply.pieceCount(); ++p)
    for (const BodySegment& seg : reply.piece(p)) out.body += seg.bytes;
  return out;
}

TEST_F(RouterTest, ServeWritesTheRoutersOwnReplies) {
  using F = Fields;
  const F plain = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  const F allowGet = {{"Allow", "GET, HEAD"}, plain[0], plain[1]};
  struct Case {
    std::string method, target;
    int minor;
    int status;
    F fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET",
       "/app",
       1,
       307,
       {{"Location", "/app/"}, {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/app/\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/app", 1, 307, {{"Location", "/app/"}, {"Content-Type", "text/html; charset=utf-8"}}, ""},
      {"POST", "/app?a=1", 1, 307, {{"Location", "/app/?a=1"}}, ""},
      {"GET",
       "/x/../\xc3\xa9?\xc3\xa9",
       1,
       307,
       {{"Location", "/%C3%A9?%c3%a9"}, {"Content-Type", "text/html; charset=utf-8"}},
       "<a href=\"/%C3%A9?\xc3\xa9\">Temporary Redirect</a>.\n\n"},
      {"GET", "/nowhere", 1, 404, plain, "404 page not found\n"},
      {"HEAD", "/nowhere", 1, 404, plain, ""},
      {"POST", "/api/healthz", 1, 405, allowGet, "Method Not Allowed\n"},
      {"GET", "/admin/reset", 1, 405, {{"Allow", "POST"}, plain[0], plain[1]}, "Method Not Allowed\n"},
      {"GET", "*", 1, 400, {{"Connection", "close"}}, ""},
      {"GET", "*", 0, 400, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = parsedRequest(c.method, c.target, {}, c.minor == 0 ? "HTTP/1.0" : "HTTP/1.1");
    const Service service(mux);
    RequestCycle cycle(r, service);
    cycle.runAtOnce(kDate);
    Written out = written(cycle.reply());
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.fields, c.fields);
    EXPECT_EQ(out.body, c.body);
  }
  EXPECT_TRUE(calls.empty()) << "the router's own replies reach no route";
}

TEST_F(RouterTest, ServeHandsTheSameRequestUnchangedToItsRoute) {
  struct Case {
    std::string method, target, pattern, path;
  };
  const std::vector<Case> cases = {
      {"GET", "/app/x?y=1", "/app/", "/app/x"},
      {"GET", "/%61pp/", "/app/", "/app/"},
      {"HEAD", "/api/healthz", "GET /api/healthz", "/api/healthz"},
      {"GET", "/admin/metrics", "GET /admin/metrics", "/admin/metrics"},
      {"POST", "/admin/reset", "POST /admin/reset", "/admin/reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    calls.clear();
    Request r = parsedRequest(c.method, c.target);
    const Request before = r;
    const Service service(mux);
    RequestCycle cycle(r, service);
    cycle.runAtOnce(kDate);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].pattern, c.pattern);
    EXPECT_EQ(calls[0].request, &r);
    EXPECT_EQ(r.url.path, c.path);
    EXPECT_EQ(r.url.rawPath, before.url.rawPath);
    EXPECT_EQ(r.rawQuery(), before.rawQuery());
    EXPECT_EQ(r.target, before.target);
    EXPECT_FALSE(calls[0].statusSentBefore) << "the router itself writes nothing on dispatch";
  }
}

TEST(RouterPatterns, RefusesMalformedConflictingAndHandlerlessRegistrations) {
  Handler h = [](ResponseWriter&, Request&) {};
  const std::vector<std::string> malformed = {
      "",      "GET",    "GET ",    "GET  /x", "G(ET /x", "/x y", "example.com/x", "x",
      "/a//b", "/a/./b", "/a/../b", "/{x}",    "/a%zz",   "/a%2", "/a\tb",         "GET /a\x7f",
  };
  for (const std::string& p : malformed) {
    Router mux;
    EXPECT_THROW(mux.handle(p, h), std::invalid_argument) << p;
  }

  struct Pair {
    std::string first, second;
    bool conflict;
  };
  const std::vector<Pair> pairs = {
      {"/app/", "/app/", true},     {"GET /x", "GET /x", true}, {"GET /x", "GET /%78", true},
      {"GET /x", "POST /x", false}, {"/x", "/x/", false},       {"/x", "GET /x", false},
  };
  for (const Pair& p : pairs) {
    Router mux;
    mux.handle(p.first, h);
    if (p.conflict) {
      EXPECT_THROW(mux.handle(p.second, h), std::invalid_argument) << p.first << " / " << p.second;
    } else {
      EXPECT_NO_THROW(mux.handle(p.second, h)) << p.first << " / " << p.second;
    }
  }

  Router mux;
  EXPECT_THROW(mux.handle("/app/", Handler()), std::invalid_argument);
  EXPECT_EQ(mux.route(parsedRequest("GET", "/app/")).outcome, RouteOutcome::NotFound) << "nothing was registered";
}

// Tables other than the service's: the precedence between overlapping routes
// and the 405 that a method-named subtree gives to its root without "/".
TEST(RouterPatterns, PrefersTheMostSpecificRouteThenTheMethod) {
  Handler h = [](ResponseWriter&, Request&) {};
  Router mux;
  constexpr const char* kTable[] = {"/", "/files/", "GET /files/a/", "GET /x", "HEAD /x", "/x", "GET /only/"};
  for (const char* p : kTable) mux.handle(p, h);

  struct Case {
    std::string method, target, expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "route /"},
      {"GET", "/nothing", "route /"},
      {"GET", "/files/b", "route /files/"},
      {"GET", "/files/a/b", "route GET /files/a/"},
      {"POST", "/files/a/b", "route /files/"},
      {"GET", "/x", "route GET /x"},
      {"HEAD", "/x", "route HEAD /x"},
      {"PUT", "/x", "route /x"},
      {"GET", "/files", "307 /files/"},
      {"GET", "/only", "307 /only/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(kTable, mux.route(parsedRequest(c.method, c.target))), c.expected)
        << c.method << " " << c.target;
  }

  Router narrow;
  constexpr const char* kNarrow[] = {"GET /only/"};
  narrow.handle(kNarrow[0], h);
  EXPECT_EQ(describe(kNarrow, narrow.route(parsedRequest("POST", "/only"))), "405 GET, HEAD");
  EXPECT_EQ(describe(kNarrow, narrow.route(parsedRequest("POST", "/only/x"))), "405 GET, HEAD");
  EXPECT_EQ(describe(kNarrow, narrow.route(parsedRequest("GET", "/other"))), "404");
}

// Methods are compared packed into a word when they are at most eight bytes
// long, as text when longer: names that share a beginning, differ in length
// by one, differ in their last or first byte, or are too long to pack on
// either side must tell apart exactly as their text does.
TEST(RouterPatterns, MethodsMatchByTheirWholeNames) {
  Handler h = [](ResponseWriter&, Request&) {};
  Router mux;
  constexpr const char* kTable[] = {"GET /g", "PROPFIND /p", "VERYLONGMETHOD /l", "VERYLONGMETHOX /l", "/any"};
  for (const char* p : kTable) mux.handle(p, h);

  struct Case {
    std::string method, target, expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/g", "route GET /g"},
      {"HEAD", "/g", "route GET /g"},
      {"GE", "/g", "405 GET, HEAD"},
      {"GETX", "/g", "405 GET, HEAD"},
      {"get", "/g", "405 GET, HEAD"},
      {"GEX", "/g", "405 GET, HEAD"},
      {"XET", "/g", "405 GET, HEAD"},
      {"PROPFIND", "/p", "route PROPFIND /p"},
      {"PROPFIN", "/p", "405 PROPFIND"},
      {"PROPFINDX", "/p", "405 PROPFIND"},
      {"PROPFINX", "/p", "405 PROPFIND"},
      {"VERYLONGMETHOD", "/l", "route VERYLONGMETHOD /l"},
      {"VERYLONGMETHOX", "/l", "route VERYLONGMETHOX /l"},
      {"VERYLONG", "/l", "405 VERYLONGMETHOD, VERYLONGMETHOX"},
      {"VERYLONGMETHODS", "/l", "405 VERYLONGMETHOD, VERYLONGMETHOX"},
      {"VERYLONGMETHO", "/l", "405 VERYLONGMETHOD, VERYLONGMETHOX"},
      {"VERYLONGMETHODVERYLONGMETHOD", "/any", "route /any"},
      {"M", "/any", "route /any"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(kTable, mux.route(parsedRequest(c.method, c.target))), c.expected)
        << c.method << " " << c.target;
  }
}

// Every rooted path of up to ten bytes made of "/", "." and "a": the path is
// dispatched as it stands exactly when no segment but the last is empty and
// none is "." or "..", and redirected otherwise. Lengths past eight bytes
// are checked a word at a time, so the cases cross the words' edges.
TEST(RouterPatterns, DispatchesExactlyTheCleanPaths) {
  Handler h = [](ResponseWriter&, Request&) {};
  Router mux;
  constexpr const char* kTable[] = {"/"};
  mux.handle(kTable[0], h);
  auto clean = [](const std::string& p) {
    size_t start = 1;
    for (size_t i = 1; i <= p.size(); ++i) {
      if (i < p.size() && p[i] != '/') continue;
      const std::string seg = p.substr(start, i - start);
      if ((seg.empty() && i < p.size()) || seg == "." || seg == "..") return false;
      start = i + 1;
    }
    return true;
  };
  size_t checked = 0, cleanOnes = 0;
  std::vector<std::string> paths = {"/"};
  for (size_t length = 1; length <= 10; ++length) {
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      for (char c : {'/', '.', 'a'}) longer.push_back(p + c);
    }
    for (const std::string& p : longer) {
      const std::string got = describe(kTable, mux.route(parsedRequest("GET", p)));
      const bool isClean = clean(p);
      cleanOnes += isClean;
      ++checked;
      if (isClean) ASSERT_EQ(got, "route /") << p;
      else
        ASSERT_EQ(got.substr(0, 4), "307 ") << p;
    }
    paths = std::move(longer);
  }
  EXPECT_EQ(checked, 88572u);
  EXPECT_GT(cleanOnes, 1000u);
}

// A path without escapes is looked up by its text over a packed table; the
// same path with a letter escaped is looked up segment by segment. Over a
// table of nested subtrees, single paths and methods, both decide alike for
// every path of up to three segments, with and without a trailing "/".
TEST(RouterPatterns, PlainAndEscapedLookupsDecideAlike) {
  Handler h = [](ResponseWriter&, Request&) {};
  Router mux;
  constexpr const char* kTable[] = {"/a/", "GET /a/b", "/a/b/", "POST /a/b/c", "/ab", "HEAD /x/", "GET /x/y/", "/b"};
  for (const char* p : kTable) mux.handle(p, h);
  const std::vector<std::string> segments = {"a", "b", "c", "ab", "x", "y"};
  std::vector<std::string> paths = {""};
  for (size_t depth = 0; depth < 3; ++depth) {
    std::vector<std::string> longer;
    for (const std::string& p : paths) {
      for (const std::string& seg : segments) longer.push_back(p + "/" + seg);
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
    if (depth == 0) paths.erase(paths.begin());
  }
  size_t dispatched = 0;
  for (const std::string& base : paths) {
    for (const std::string& path : {base, base + "/"}) {
      // The first letter escaped: the same segments, no longer plain.
      const size_t letter = path.find_first_not_of('/');
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(path[letter]));
      const std::string escaped = path.substr(0, letter) + escape + path.substr(letter + 1);
      for (const char* method : {"GET", "HEAD", "POST", "PUT"}) {
        const RouteDecision plain = mux.route(parsedRequest(method, path));
        const RouteDecision general = mux.route(parsedRequest(method, escaped));
        ASSERT_EQ(plain.outcome, general.outcome) << method << " " << path;
        if (plain.outcome == RouteOutcome::Dispatch) {
          ++dispatched;
          EXPECT_EQ(plain.route, general.route) << method << " " << path;
        }
        EXPECT_EQ(plain.allow, general.allow) << method << " " << path;
      }
    }
  }
  EXPECT_GT(dispatched, 100u);
}

// A request path without escapes is compared as text, with escapes segment
// by segment: both must agree, and a pattern segment that decodes to "/" is
// matched by an encoded slash only, never by two segments.
TEST(RouterPatterns, PlainAndEscapedPathsMatchTheSameSegments) {
  Handler h = [](ResponseWriter&, Request&) {};
  Router mux;
  constexpr const char* kTable[] = {"GET /a%2Fb", "/tree/", "GET /one/two"};
  for (const char* p : kTable) mux.handle(p, h);

  struct Case {
    std::string target, expected;
  };
  const std::vector<Case> cases = {
      {"/a%2Fb", "route GET /a%2Fb"},
      {"/a%2fb", "route GET /a%2Fb"},
      {"/a/b", "404"},
      {"/tree/", "route /tree/"},
      {"/%74ree/", "route /tree/"},
      {"/tree/x/y", "route /tree/"},
      {"/tree", "307 /tree/"},
      {"/%74ree", "307 /%74ree/"},
      {"/tre", "404"},
      {"/a%2Fb/c", "404"},
      {"/treehouse/", "404"},
      {"/one/two", "route GET /one/two"},
      {"/one/%74wo", "route GET /one/two"},
      {"/one/two/", "404"},
      {"/one/tw", "404"},
      {"/one/twos", "404"},
      {"/one", "404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(kTable, mux.route(parsedRequest("GET", c.target))), c.expected) << c.target;
  }
}

// Hostile paths: overlong, every byte value, malformed escapes, floods of
// slashes and dot segments. Each must be decided (no crash, no over-read under
// the sanitizers), and a redirect must lead to a request that is not
// redirected again: every redirect of the router is its last. A target the
// parser takes comes from the parser; one that it refuses (control bytes,
// blanks, malformed escapes) is built by hand, as the router must decide it
// safely all the same.
TEST_F(RouterTest, RoutesHostilePathsAndRedirectsOnlyOnce) {
  std::vector<Request> requests;
  size_t refused = 0;
  auto request = [&](const std::string& method, const std::string& target) {
    if (testing::parseHead(testing::requestBytes(method, target)).status == RequestParser::Status::Complete)
      return parsedRequest(method, target);
    ++refused;
    return unparsedRequest(method, target);
  };
  auto add = [&](const std::string& target) {
    for (const char* m : {"GET", "HEAD", "POST", "CONNECT"}) requests.push_back(request(m, target));
  };
  // As long as a request line may be, Host field and all.
  requests.push_back(parsedRequest("GET", "/" + std::string(1 << 20, 'a')));
  requests.push_back(unparsedRequest("GET", "/app/" + std::string(1 << 20, '%')));
  requests.push_back(parsedRequest("GET", "/x/.." + std::string(1 << 20, '/') + "?"));
  add(std::string(10000, '/'));
  add(std::string(10000, '/') + "app");
  std::string dots, dotdots, mixed;
  for (int i = 0; i < 5000; ++i) {
    dots += "/.";
    dotdots += "/..";
    mixed += "/a/.././/";
  }
  add(dots);
  add("/app" + dots);
  add(dotdots + "/app");
  add("/app/" + dotdots.substr(1));
  add(mixed + "api/healthz");
  for (int b = 0; b < 256; ++b) {
    std::string c(1, static_cast<char>(b));
    add("/app/x" + c + "y");
    add("/" + c);
    add("/api/" + c + "/..");
    add("/app/%" + c);
    add("/x/../q?" + c);
  }
  // Escapes that do not decode, no leading "/", no target at all: the parser
  // refuses all of them but CONNECT "%", which it takes for an authority.
  for (const char* raw : {"/app/%", "/app/%4", "/app/%zz", "/%", "%", "/api/health%7", "app/", ""}) {
    for (const char* m : {"GET", "CONNECT"}) requests.push_back(request(m, raw));
  }
  // What the parser refused of the targets above: for each of the four
  // methods of the byte values, the 33 control bytes and the blank wherever
  // they stand (34), a lone "%" in each of the three paths ("/app/x%y", "/%",
  // "/api/%/.."; in the query "%" is no escape) and "/app/%" followed by any
  // byte; then 15 of the 16 last ones.
  EXPECT_EQ(refused, 4u * (3 * (34 + 1) + 256 + 34) + 15);

  for (const Request& r : requests) {
    RouteDecision d = mux.route(r);
    std::string shortTarget = r.target.substr(0, 40);
    if (d.outcome == RouteOutcome::Dispatch) {
      EXPECT_LT(d.route, std::size(kPatterns)) << shortTarget;
      continue;
    }
    if (d.outcome != RouteOutcome::Redirect) continue;
    ASSERT_FALSE(d.location.empty()) << shortTarget;
    EXPECT_EQ(d.location.front(), '/') << shortTarget;
    // A request built by hand may carry its control bytes into the location
    // (the query is kept as sent); the request that follows it is then built
    // by hand too.
    RouteDecision again = mux.route(request(r.method, d.location));
    EXPECT_NE(again.outcome, RouteOutcome::Redirect) << r.method << " " << shortTarget << " -> " << d.location;
  }
}

}  // namespace
}  // namespace tovrin
