/*
 * Runs the file server and the prefix-stripping handler against a real directory tree and compares
 * whole replies with expected wire text, byte for byte. A request goes through a service and a
 * request cycle with a fixed date, and the resulting segments, file ranges included, are flattened
 * into one string. Small builders compose the expected text, so a change in field order, length or
 * body shows up. The fixture makes a fresh tree for each test and gives it one fixed modification
 * time; a test that changes the tree sets the times again before it compares Last-Modified. Some
 * tests look past the bytes, at the segments, the field plan, the process's descriptors or a child
 * running without privileges.
 */
#include "content/static_site.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/framing.h"
#include "http/http_date.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "route/request_cycle.h"
#include "support/descriptors.h"
#include "support/framed.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using testing::flattenSegments;

namespace fs = std::filesystem;

using Fields = testing::FieldList;
using testing::parsedRequest;
using testing::unparsedRequest;

// The date is handed to the framing instead of being read from the clock, so a whole reply can be
// compared as one constant string.
const std::string kDate = "Wed, 01 Jan 2025 00:00:00 GMT";
constexpr time_t kFileTime = 1700000000;
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";  // kFileTime

// The bytes that go on the wire for `handler`'s reply to `r`.
std::string wire(const Handler& handler, Request r) {
  // The request is taken by value, so nothing a handler does to it reaches the caller. The cycle
  // owns the reply, and flattening happens while it is still alive, so file segments can still be
  // read into the string.
  const Service service(handler);
  RequestCycle cycle(r, service);
  return flattenSegments(cycle.runAtOnce(kDate).segments);
}

// The body is the text plus a newline, and the length counts both: "404 page not found" has 18
// characters, so Content-Length is 19. The length stands after Date here, unlike in a file reply,
// where it is sorted in among the other fields.
std::string errorWire(int code, const std::string& reason, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: " + kDate +
         "\r\nContent-Length: " + std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
}

// These constants are built during static initialization, which runs in order of definition within
// a source file. kDate has to stay above them, or errorWire would read a string not yet
// constructed.
const std::string kNotFound = errorWire(404, "Not Found", "404 page not found");
const std::string kForbidden = errorWire(403, "Forbidden", "403 Forbidden");
const std::string kInternal = errorWire(500, "Internal Server Error", "500 Internal Server Error");
// A separate 500 with a text of its own: it is expected where a plain file is asked for as if it
// were a directory and no redirect is given.
const std::string kTraverse = errorWire(500, "Internal Server Error", "http: attempting to traverse a non-directory");

// A redirect carries neither a Content-Type nor a body, but still states a length of 0.
std::string redirectWire(const std::string& location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location + "\r\nDate: " + kDate +
         "\r\nContent-Length: 0\r\n\r\n";
}

// A whole-file 200; `body` is left out for HEAD.
std::string fileWire(const std::string& type, const std::string& content, bool withBody = true) {
  // Content-Length is computed from the content even when the body is withheld, so a HEAD reply
  // must announce the same size as the GET. The field order is part of the expectation.
  return "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nContent-Type: " + type + "\r\nLast-Modified: " + kLastModified + "\r\nDate: " + kDate + "\r\n\r\n" +
         (withBody ? content : "");
}

// A single-range 206; `body` is left out for HEAD.
std::string partialWire(const std::string& contentRange, const std::string& content, bool withBody = true) {
  // `content` is the selected slice, not the whole file: "bytes 0-4/10" goes with "01234" and a
  // length of 5. The type is fixed to plain text, so this builder fits only the text files of the
  // site.
  return "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(content.size()) +
         "\r\nContent-Range: " + contentRange +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nLast-Modified: " + kLastModified + "\r\nDate: " + kDate +
         "\r\n\r\n" + (withBody ? content : "");
}

// The lines come in ready-made, already escaped and in their final order, so the expectation does
// not depend on the server's own escaping or sorting. An empty list gives the bare page around an
// empty <pre>.
std::string listingBody(const std::vector<std::string>& lines) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& l : lines) body += l + "\n";
  return body + "</pre>\n";
}

// A listing offers no Accept-Ranges, and its length follows Date, where a file reply has it before
// Content-Type.
std::string listingWire(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " + kLastModified +
         "\r\nDate: " + kDate + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Bytes that depend on their position, so a wrong offset cannot pass.
std::string positionalBytes(size_t n) {
  // The pattern repeats every 251 bytes, which does not divide the usual power-of-two buffer
  // sizes. Offset 0 holds 0 while offset 512 holds 512 % 251 = 10, so a read that starts 512 bytes
  // off gives other bytes.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

const std::string kIndex = "<!doctype html><title>home</title>\n";
// Each digit equals its own offset, so an expected range can be read off directly: the last three
// bytes are "789", at offsets 7 to 9 of 10.
const std::string kNotes = "0123456789";
// Served under a name without an extension, so its HTML type can come only from the content.
const std::string kPage = "<html><body>no extension</body></html>\n";
const std::string kBlob = positionalBytes(3000);

// A site under a fresh temporary directory:
//   tmp/site/        the root, with the files below
//   tmp/outside/     a directory outside the root, reached through site/outside
//   tmp/secret.txt   a file outside the root, reached by nothing
class StaticSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a writable array and
    // not a string literal.
    char templ[] = "/tmp/tovrin-site-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    tmp_ = templ;
    // Readable by the unprivileged user of the permission tests.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    site_ = tmp_ + "/site";
    fs::create_directories(site_);
    put("index.html", kIndex);
    put("notes.txt", kNotes);
    put("empty.txt", "");
    put("page", kPage);
    put("blob", kBlob);
    put(".hidden", "dot file\n");
    put("sub/index.html", "sub index\n");
    fs::create_directories(site_ + "/x:y");
    fs::create_directories(site_ + "/a b");
    // The question mark in the name has to be percent-encoded in a redirect, or it would start the
    // query.
    put("q?.txt", "q\n");
    fs::create_directories(site_ + "/idxdir/index.html");  // an index that is a directory
    // The link points to itself, so resolving it fails in the system with too many links instead
    // of with a missing file.
    fs::create_directory_symlink("loop", site_ + "/loop");
    // A relative link target is resolved from the directory the link lies in: from site/ this
    // leads to tmp/outside. The link may be made before its target exists.
    fs::create_directory_symlink("../outside", site_ + "/outside");
    fs::create_directories(tmp_ + "/outside");
    std::ofstream(tmp_ + "/outside/far.txt") << "far away\n";
    std::ofstream(tmp_ + "/secret.txt") << "secret\n";

    fs::create_directories(site_ + "/docs/a");
    fs::create_directories(site_ + "/docs/c:d");
    // Between them the names need percent-encoding, HTML escaping or both, and one holds
    // multi-byte UTF-8. "a-b" and "a b?.txt" also sort closely around the directory "a", which
    // shows whether its slash takes part in the sorting.
    for (const char* name : {"a-b", "a b?.txt", "B.txt", "#%.txt", "<i>&'\".txt", "\xC3\xA9.txt", ".hidden"}) {
      put(std::string("docs/") + name, "x");
    }
    // One level deeper than the other link, so it takes two steps up to reach the same
    // tmp/outside.
    fs::create_directory_symlink("../../outside", site_ + "/docs/link");
    // Creating an entry changes the modification time of its directory, so the times are set only
    // once the whole tree is in place.
    setTimes(tmp_);
    root_ = site_ + "/";
    // The root is passed with its trailing slash; the handler is made last, when the tree is
    // complete.
    server_ = fileServer(root_);
  }

  void TearDown() override {
    // With an error_code, a removal that fails is reported in `ec` and does not throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  // Creates missing parent directories and replaces a file already there. The stream is a
  // temporary, so the content is flushed and the file closed when the statement ends. Writing
  // alters modification times, so a test that compares Last-Modified calls setTimes afterwards.
  void put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(site_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Every entry gets kFileTime; links keep their own, as they are never
  // examined without being followed.
  static void setTimes(const std::string& top) {
    const timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    // The iterator does not descend into linked directories, so neither the self-pointing link nor
    // a link out of the site leads it astray. The entries of tmp/outside are reached only when
    // `top` is the temporary directory itself.
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      // Without AT_SYMLINK_NOFOLLOW the call would act on what a link points to, and would fail on
      // the one that points to itself.
      utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // The iterator yields only what lies below `top`, so the top directory needs a call of its
    // own; a listing of the root reports this time.
    utimensat(AT_FDCWD, top.c_str(), times, 0);
  }

  std::string get(const std::string& target, const Fields& fields = {}) {
    return wire(server_, parsedRequest("GET", target, fields));
  }

  std::string tmp_, site_, root_;
  Handler server_;
};

// The prefix has to match both the decoded path and, where there is one, the raw path.
// "/%61pp/notes.txt" decodes to "/app/notes.txt" yet gets a 404, because its raw form does not
// begin with "/app".
TEST(StripPrefix, RemovesThePrefixFromPathAndRawPath) {
  struct Case {
    std::string target;
    std::optional<std::string> path, rawPath;  // what next sees; none: 404
  };
  // The raw path is set only when the target's spelling cannot be had back from the decoded path.
  // "/a%20b" leaves it empty; "/a%2fb" decodes to "/a/b", which alone no longer tells that the
  // slash was encoded, so the raw form must be stripped and passed on as well.
  const Case cases[] = {
      {"/app/", "/", ""},
      {"/app/docs/a.txt", "/docs/a.txt", ""},
      {"/app", "", ""},
      {"/app/a%20b", "/a b", ""},
      {"/app/a%2fb", "/a/b", "/a%2fb"},
      {"/app/%7Euser", "/~user", "/%7Euser"},
      {"/%61pp/notes.txt", std::nullopt, std::nullopt},  // the prefix itself was encoded
      {"/ap%70/", std::nullopt, std::nullopt},
      {"/api/healthz", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    bool called = false;
    std::string seenPath, seenRaw;
    Handler next = [&](ResponseWriter&, Request& r) {
      called = true;
      seenPath = r.url.path;
      seenRaw = r.url.rawPath;
    };
    Request r = parsedRequest("GET", c.target + "?q=1", {{"X-Test", "kept"}});
    // A copy taken before the call, to compare with afterwards: the next handler sees shortened
    // paths, but the caller must find the full ones again.
    const Url before = r.url;
    Handler strip = stripPrefix("/app", next);
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    w.header().set("Cache-Control", "no-store");  // the prefix step's 404 removes nothing
    strip(w, r);
    // The reply has to be finished before it is framed; in the 404 cases below it is framed
    // directly from this record, without a request cycle.
    reply.finish();
    EXPECT_EQ(r.url.path, before.path) << "the request itself stays unchanged";
    EXPECT_EQ(r.url.rawPath, before.rawPath);
    if (c.path) {
      EXPECT_TRUE(called) << c.target;
      EXPECT_EQ(seenPath, *c.path) << c.target;
      EXPECT_EQ(seenRaw, *c.rawPath) << c.target;
    } else {
      EXPECT_FALSE(called) << c.target;
      EXPECT_EQ(flattenSegments(frameResponse(reply, UnreadBodyOutcome{}, kDate).segments),
                "HTTP/1.1 404 Not Found\r\nCache-Control: no-store\r\nContent-Type: text/plain; "
                "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: " +
                    kDate + "\r\nContent-Length: 19\r\n\r\n404 page not found\n")
          << c.target;
    }
  }
}

// The exception passes through the prefix step, so paths put back only after an ordinary return
// would stay shortened. Both the decoded and the raw path are checked, as the target has an
// encoded slash.
TEST(StripPrefix, GivesThePathsBackWhenTheNextHandlerThrows) {
  Handler strip = stripPrefix("/app", [](ResponseWriter&, Request& r) {
    EXPECT_EQ(r.url.path, "/a/b");
    EXPECT_EQ(r.url.rawPath, "/a%2fb");
    throw std::runtime_error("handler failed");
  });
  Request r = parsedRequest("GET", "/app/a%2fb");
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  EXPECT_THROW(strip(w, r), std::runtime_error);
  EXPECT_EQ(r.url.path, "/app/a/b");
  EXPECT_EQ(r.url.rawPath, "/app/a%2fb");
}

// Only the two path fields of the URL are shortened. The target still reads "/app/x?a=1&b" in the
// next handler, so code behind the prefix must not take its path from there.
TEST(StripPrefix, PassesQueryHeadersAndMethodOn) {
  Request seen;
  Handler strip = stripPrefix("/app", [&](ResponseWriter&, Request& r) { seen = r; });
  Request r = parsedRequest("DELETE", "/app/x?a=1&b", {{"Range", "bytes=0-1"}});
  ReplyRecord reply(r);
  ResponseWriter w(reply);
  strip(w, r);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.rawQuery(), "a=1&b");
  EXPECT_EQ(seen.header.value("Range"), "bytes=0-1");
  EXPECT_EQ(seen.target, "/app/x?a=1&b");
}

TEST_F(StaticSiteTest, AnswersEachPathInTheRightOrder) {
  const std::string notes = fileWire("text/plain; charset=utf-8", kNotes);
  const std::string index = fileWire("text/html; charset=utf-8", kIndex);
  // Each expectation is a complete reply, so a case also fails on a stray or missing field, not
  // just on a wrong status.
  struct Case {
    std::string method, target, expected;
  };
  // Redirects are relative, so they hold whatever prefix was stripped in front. "/sub" gives
  // "sub/", and "/notes.txt/" gives "../notes.txt", as the client resolves it from inside the
  // supposed directory. "x:y/" gets a leading "./", or "x:" would read as a URL scheme. An empty
  // query, as in "/sub?", is dropped. "/docs%2Fa/" is listed because its final slash already fits
  // a directory; without that slash it would need a redirect, and gets a 404. The 300-letter names
  // exceed the file name limit, which gives a 500, not a 404.
  const Case cases[] = {
      {"GET", "/", index},
      {"GET", "//", index},
      {"GET", "/sub/", fileWire("text/html; charset=utf-8", "sub index\n")},
      {"GET", "/notes.txt", notes},
      {"DELETE", "/notes.txt", notes},
      {"POST", "/notes.txt", notes},
      {"HEAD", "/notes.txt", fileWire("text/plain; charset=utf-8", kNotes, false)},
      {"GET", "/.hidden", fileWire("text/plain; charset=utf-8", "dot file\n")},
      {"GET", "/outside/far.txt", fileWire("text/plain; charset=utf-8", "far away\n")},
      // The index redirect comes before anything is opened.
      {"GET", "/index.html?v=2", redirectWire("./?v=2")},
      {"GET", "/nowhere/index.html", redirectWire("./")},
      {"GET", "/sub/index.html", redirectWire("./")},
      // Canonical slashes.
      {"GET", "/sub", redirectWire("sub/")},
      {"GET", "/sub?x=1", redirectWire("sub/?x=1")},
      {"GET", "/sub?", redirectWire("sub/")},
      {"GET", "/outside", redirectWire("outside/")},
      {"GET", "/x:y", redirectWire("./x:y/")},
      {"GET", "/a%20b", redirectWire("a%20b/")},
      {"GET", "/q%3F.txt/?v", redirectWire("../q%3F.txt?v")},
      {"GET", "/notes.txt/", redirectWire("../notes.txt")},
      {"GET", "/notes.txt//?q", redirectWire("../notes.txt?q")},
      {"GET", "/notes.txt/./", kTraverse},
      // Not found, and refused names.
      {"GET", "/missing.txt", kNotFound},
      {"GET", "/missing/deeper.txt", kNotFound},
      {"GET", "/notes.txt/more", kNotFound},  // a file stands on the way
      {"GET", "/%FF", kNotFound},
      {"GET", "/a%00b", kNotFound},
      // Encoded slashes: no redirect may be computed from them.
      {"GET", "/docs%2fa", kNotFound},
      {"GET", "/docs%2Fa/", listingWire(listingBody({}))},
      {"GET", "/docs%2fB.txt/", kNotFound},
      // Unclean paths, as a CONNECT request or encoded dots bring them, never
      // climb out of the root. (GET here: the wire closes a CONNECT, which
      // would only add a field.)
      {"GET", "/%2e%2e/secret.txt", kNotFound},
      {"GET", "/../secret.txt", kNotFound},
      {"GET", "/docs/../notes.txt", notes},
      {"GET", "/docs/./../../notes.txt", notes},
      // Other failures to open.
      {"GET", "/loop", kInternal},
      {"GET", "/loop/x", kInternal},
      {"GET", "/" + std::string(300, 'a'), kInternal},
      {"GET", "/docs/" + std::string(300, 'a') + "/x", kInternal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire(server_, parsedRequest(c.method, c.target)), c.expected) << c.method << " " << c.target;
  }
  // Paths without their leading "/", which no request brings (the parser
  // refuses such targets, and the route in front hands on only paths under
  // "/app/"): the file server is a handler of its own and takes them as
  // rooted, never as a way out of the root.
  EXPECT_EQ(wire(server_, unparsedRequest("GET", "")), index);
  // Rooted first, the leading dots have nothing to climb over: the path becomes "/secret.txt"
  // inside the site, where no such file exists.
  EXPECT_EQ(wire(server_, unparsedRequest("GET", "../../secret.txt")), kNotFound);
}

// Entries are sorted by the bytes of the bare name, before a directory's slash is added: "a" comes
// before "a b?.txt" and "a-b", while "a/" would sort after both, since a slash is greater than a
// space or a hyphen. Link targets are percent-encoded and the visible names HTML-escaped, each in
// its own way. "c:d/" gets "./" in front so that "c:" is not read as a scheme.
TEST_F(StaticSiteTest, ListsADirectoryByteForByte) {
  const std::string body = listingBody({
      "<a href=\"%23%25.txt\">#%.txt</a>",
      "<a href=\".hidden\">.hidden</a>",
      "<a href=\"%3Ci%3E&%27%22.txt\">&lt;i&gt;&amp;&#39;&#34;.txt</a>",
      "<a href=\"B.txt\">B.txt</a>",
      "<a href=\"a/\">a/</a>",
      "<a href=\"a%20b%3F.txt\">a b?.txt</a>",
      "<a href=\"a-b\">a-b</a>",
      "<a href=\"./c:d/\">c:d/</a>",
      "<a href=\"link\">link</a>",  // a link to a directory is listed as it stands
      "<a href=\"%C3%A9.txt\">\xC3\xA9.txt</a>",
  });
  EXPECT_EQ(get("/docs/"), listingWire(body));
  // HEAD: the same head, the length of the page, no body.
  std::string head = listingWire(body);
  // The length field was computed from the full page before the cut, so the expected head still
  // announces the size a GET would send.
  head.resize(head.size() - body.size());
  EXPECT_EQ(wire(server_, parsedRequest("HEAD", "/docs/")), head);
  // An index.html that is a directory does not take the directory's place.
  EXPECT_EQ(get("/idxdir/"), listingWire(listingBody({"<a href=\"index.html/\">index.html/</a>"})));
  // A linked directory outside the root is followed.
  EXPECT_EQ(get("/docs/link/"), listingWire(listingBody({"<a href=\"far.txt\">far.txt</a>"})));
}

TEST_F(StaticSiteTest, ListsTheRootWithoutAnIndex) {
  fs::remove(site_ + "/index.html");
  // Removing index.html changed the root directory's modification time, and the listing reports
  // that time.
  setTimes(site_);
  std::string reply = get("/");
  EXPECT_TRUE(reply.starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " + kLastModified + "\r\n"))
      << reply;
  // Only two neighbouring entries are compared, which is enough to show the sorting and the
  // directory slash without spelling out the whole root.
  EXPECT_NE(reply.find("<a href=\"docs/\">docs/</a>\n<a href=\"empty.txt\">"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Accept-Ranges"), std::string::npos);
}

TEST_F(StaticSiteTest, FindsTheTypeByContentAndStillSendsTheWholeFile) {
  EXPECT_EQ(get("/page"), fileWire("text/html; charset=utf-8", kPage));
  EXPECT_EQ(get("/blob"), fileWire("application/octet-stream", kBlob));
  EXPECT_EQ(get("/empty.txt"), fileWire("text/plain; charset=utf-8", ""));
  // Neither an extension nor any content to go by: an empty file counts as plain text.
  put("nothing", "");
  setTimes(site_);
  EXPECT_EQ(get("/nothing"), fileWire("text/plain; charset=utf-8", ""));
  // A single range of a file whose type came from its content starts at its
  // own offset, not where the type detection stopped reading.
  EXPECT_EQ(get("/blob", {{"Range", "bytes=2990-"}}),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\nContent-Range: bytes "
            "2990-2999/3000\r\nContent-Type: application/octet-stream\r\nLast-Modified: " +
                kLastModified + "\r\nDate: " + kDate + "\r\n\r\n" + kBlob.substr(2990));
}

TEST_F(StaticSiteTest, SendsEveryFileBodyFromTheFileNeverFromMemory) {
  // Small or large, whole or a range, a file's body leaves as a range of the
  // file for sendfile(2), never as bytes read into the reply; HEAD sends none.
  const std::string big = positionalBytes(16 * 1024 + 1);
  put("big", big);
  put("small", big.substr(0, 100));
  setTimes(site_);
  struct Case {
    std::string method, target, range, body;
    bool fromFile;
  };
  const Case cases[] = {
      {"GET", "/blob", "", kBlob, true},
      {"GET", "/small", "", big.substr(0, 100), true},
      {"GET", "/big", "", big, true},
      {"GET", "/big", "bytes=1000-1999", big.substr(1000, 1000), true},
      {"GET", "/big", "bytes=1-", big.substr(1), true},
      {"GET", "/blob", "bytes=2990-", kBlob.substr(2990), true},
      {"HEAD", "/blob", "", "", false},
      {"HEAD", "/big", "", "", false},
  };
  for (const Case& c : cases) {
    Fields fields;
    if (!c.range.empty()) fields.push_back({"Range", c.range});
    Request r = parsedRequest(c.method, c.target, fields);
    ReplyRecord reply(r);
    ResponseWriter w(reply);
    server_(w, r);
    reply.finish();
    const FramedResponse framed = frameResponse(reply, UnreadBodyOutcome{}, kDate);
    const BodySegments& segments = framed.segments;
    // Counts body bytes held in memory. The first segment is the header block and is left out; any
    // later segment that is not a file range would be body read into the reply.
    size_t literalBody = 0;
    bool fromFile = false;
    for (size_t i = 0; i < segments.size(); ++i) {
      fromFile = fromFile || segments[i].isFile();
      if (i > 0 && !segments[i].isFile()) literalBody += segments[i].bytes.size();
    }
    EXPECT_EQ(fromFile, c.fromFile) << c.method << " " << c.target << " " << c.range;
    EXPECT_EQ(literalBody, 0u) << c.method << " " << c.target << " " << c.range;
    const std::string wire = flattenSegments(segments);
    // The first blank line ends the header block, even if the body happens to contain the same
    // four bytes; the body starts 4 bytes further on.
    const size_t end = wire.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(wire.substr(end + 4), c.body) << c.method << " " << c.target << " " << c.range;
  }
}

// Each thread keeps the text of the last modification time it wrote: a file
// with another time, or the same file touched in between, must get its own.
TEST_F(StaticSiteTest, LastModifiedFollowsEachFilesOwnTime) {
  // One day and one second later, so both the date and the seconds differ: 14 Nov 22:13:20 becomes
  // 15 Nov 22:13:21.
  const time_t later = kFileTime + 86400 + 1;
  const std::string laterText = "Wed, 15 Nov 2023 22:13:21 GMT";
  EXPECT_EQ(formatHttpDate(later), laterText);
  auto lastModified = [](const std::string& reply) {
    const size_t at = reply.find("Last-Modified: ");
    // The field name with its colon and space takes 15 characters, and an HTTP date is always 29
    // long. A reply without the field gives an empty string, which then fails the comparison.
    return at == std::string::npos ? std::string() : reply.substr(at + 15, 29);
  };
  auto touch = [&](const std::string& rel, time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (site_ + "/" + rel).c_str(), times, 0), 0);
  };
  // The two files now differ in time. Asking for notes, blob and notes again makes a remembered
  // text wrong twice, once in each direction.
  touch("blob", later);
  EXPECT_EQ(lastModified(get("/notes.txt")), kLastModified);
  EXPECT_EQ(lastModified(get("/blob")), laterText);
  EXPECT_EQ(lastModified(get("/notes.txt")), kLastModified);
  // Same path, new time: a text remembered by file name instead of by time would fail here.
  touch("notes.txt", later + 1);
  EXPECT_EQ(lastModified(get("/notes.txt")), "Wed, 15 Nov 2023 22:13:22 GMT");
  // Within the same second the time is the same to the client.
  const timespec sameSecond[2] = {{later + 1, 999999999}, {later + 1, 999999999}};
  // Only the nanoseconds change, and an HTTP date has whole seconds, so the text must stay the
  // same and must not round up to 22:13:23.
  ASSERT_EQ(utimensat(AT_FDCWD, (site_ + "/notes.txt").c_str(), sameSecond, 0), 0);
  EXPECT_EQ(lastModified(get("/notes.txt")), "Wed, 15 Nov 2023 22:13:22 GMT");
}

// A type set by an outer handler wins over both the extension and the content; the other fields
// stay those of an ordinary file reply.
TEST_F(StaticSiteTest, KeepsAContentTypeSetBeforeIt) {
  Handler typed = [this](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/x-custom");
    server_(w, r);
  };
  EXPECT_EQ(wire(typed, parsedRequest("GET", "/notes.txt")), fileWire("text/x-custom", kNotes));
}

// The site sets the fields of its file replies in the framing's order and
// as values that need no cleaning, so the framing neither sorts nor cleans
// them. Each reply here is framed again from the same fields, added by hand
// (which promises neither), with the same status and body: the bytes must
// be the same, and the fast way must have been the one taken where the
// site promises it.
TEST_F(StaticSiteTest, FieldsSetInOrderFrameAsTheGeneralFramingDoes) {
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string method, target;
    Fields fields;
    // False makes no claim about how the reply was framed. Such cases still have to give the same
    // bytes through the general framing.
    bool fast;  // the site's own fields only, in order and plain
  };
  const Case cases[] = {
      {"GET", "/notes.txt", {}, true},
      {"HEAD", "/notes.txt", {}, true},
      {"GET", "/", {}, true},
      {"GET", "/page", {}, true},  // the type found from the content
      {"GET", "/blob", {}, true},
      {"GET", "/empty.txt", {}, true},
      {"GET", "/notes.txt", {{"Range", "bytes=0-4"}}, true},
      {"HEAD", "/notes.txt", {{"Range", "bytes=-3"}}, true},
      {"GET", "/blob", {{"Range", "bytes=0-1,5-9"}}, true},
      {"GET", "/notes.txt", {{"If-Modified-Since", kLastModified}}, true},
      {"GET", "/notes.txt", {{"If-Match", "\"v1\""}}, true},
      {"GET", "/notes.txt", {{"If-Unmodified-Since", earlier}}, true},
      {"GET", "/notes.txt", {{"Range", "bytes=10-20"}}, false},
      {"GET", "/notes.txt", {{"Range", "items=0-1"}}, false},
      {"GET", "/docs/", {}, false},
      {"GET", "/docs/", {{"If-Modified-Since", kLastModified}}, false},
      {"GET", "/docs", {}, false},
      {"GET", "/index.html", {}, false},
      {"GET", "/missing", {}, false},
      {"GET", "/notes.txt/", {}, false},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + " " + c.target + " " + ::testing::PrintToString(c.fields);
    Request request = parsedRequest(c.method, c.target, c.fields);
    const Service service(server_);
    RequestCycle cycle(request, service);
    const std::string fast = flattenSegments(cycle.runAtOnce(kDate).segments);
    // Refers to the reply inside `cycle`, and the handler below reads it again, so the cycle has
    // to outlive the second run.
    const HeaderBlockPlan& plan = cycle.reply().plan();
    if (c.fast) {
      EXPECT_TRUE(plan.fields.inOrder()) << what;
      for (size_t i = 0; i < plan.fields.fields().size(); ++i)
        EXPECT_TRUE(plan.fields.valueIsPlain(i)) << what << " #" << i;
    }
    // Taken from the reply already made, not from a second call to the site: a multipart reply has
    // a fresh boundary each time, and its body must match the boundary in the copied Content-Type.
    // For HEAD this is empty.
    const std::string body = fast.substr(fast.find("\r\n\r\n") + 4);
    const Handler byHand = [&](ResponseWriter& w, Request&) {
      // Fields added this way carry no promise of order or plain values, which forces the general
      // framing even when they happen to be sorted already.
      for (const Header::Field& f : plan.fields.fields()) w.header().addUnchecked(f.name, f.value);
      w.writeHeader(plan.status);
      if (!body.empty()) w.write(body);
    };
    Request again = parsedRequest(c.method, c.target, c.fields);
    const Service generalService(byHand);
    RequestCycle general(again, generalService);
    EXPECT_EQ(flattenSegments(general.runAtOnce(kDate).segments), fast) << what;
    // With no fields there is no order to lose. The 304 for "/docs/" is such a reply, with nothing
    // but Date on the wire.
    if (!plan.fields.empty()) {
      EXPECT_FALSE(general.reply().plan().fields.inOrder()) << what;
    }
  }
}

// The site leaves out Content-Length for a whole file when Content-Encoding is already set, and
// the framing then falls back to chunked. A 206 keeps the size of its range: bytes 0 to 9 give 10.
TEST_F(StaticSiteTest, LeavesTheLengthOfAnEncodedBodyToTheFraming) {
  Handler encoded = [this](ResponseWriter& w, Request& r) {
    w.header().set("Content-Encoding", "gzip");
    server_(w, r);
  };
  std::string reply = wire(encoded, parsedRequest("GET", "/blob"));
  EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(reply.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << reply.substr(0, 300);
  // Ranges keep their exact length.
  EXPECT_NE(wire(encoded, parsedRequest("GET", "/blob", {{"Range", "bytes=0-9"}})).find("Content-Length: 10\r\n"),
            std::string::npos);
}

TEST_F(StaticSiteTest, AnswersAFileThatCannotSeekWith500) {
  // No process ever opens the other end, so the test also relies on the server's open not waiting
  // for a writer; a blocking open would hang here.
  ASSERT_EQ(mkfifo((site_ + "/pipe").c_str(), 0644), 0);
  // The Last-Modified of step one is taken off again by the error reply.
  EXPECT_EQ(get("/pipe"), errorWire(500, "Internal Server Error", "seeker can't seek"));
}

// The ordinary error replies must equal the plain constants, so all four fields set beforehand
// have to go. The 404 for "/docs%2fa", given in place of a redirect, keeps the caching and
// encoding fields, and only the false length of 99 gives way to the real 19.
TEST_F(StaticSiteTest, ErrorRepliesDropCachingFieldsExceptTheRefusedRedirect) {
  Handler cached = [this](ResponseWriter& w, Request& r) {
    w.header().set("Cache-Control", "max-age=60");
    w.header().set("Etag", "\"v1\"");
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Content-Length", "99");
    server_(w, r);
  };
  EXPECT_EQ(wire(cached, parsedRequest("GET", "/missing.txt")), kNotFound);
  EXPECT_EQ(wire(cached, parsedRequest("GET", "/notes.txt/./")), kTraverse);
  EXPECT_EQ(wire(cached, parsedRequest("GET", "/docs%2fa")),
            "HTTP/1.1 404 Not Found\r\nCache-Control: max-age=60\r\nContent-Encoding: gzip\r\nContent-Type: "
            "text/plain; charset=utf-8\r\nEtag: \"v1\"\r\nX-Content-Type-Options: nosniff\r\nDate: " +
                kDate + "\r\nContent-Length: 19\r\n\r\n404 page not found\n");
}

TEST_F(StaticSiteTest, AMissingOrFileRootIsNotServed) {
  Handler missing = fileServer(tmp_ + "/nowhere/");
  for (const char* target : {"/", "/notes.txt", "/a/b/"}) {
    EXPECT_EQ(wire(missing, parsedRequest("GET", target)), kNotFound) << target;
  }
  // With a plain file as root, "/" asks for that file as a directory and gets the traversal error,
  // while "/x" looks for a name below a file and counts as not found.
  Handler fileRoot = fileServer(tmp_ + "/secret.txt");
  EXPECT_EQ(wire(fileRoot, parsedRequest("GET", "/")), kTraverse);
  EXPECT_EQ(wire(fileRoot, parsedRequest("GET", "/x")), kNotFound);
}

// The files have no Etag, so If-Match or If-Range with "v1" cannot match: the first gives 412, the
// second the whole file. If-None-Match takes precedence over If-Modified-Since, so a tag that does
// not match gives a 200 even though the date alone would give a 304. A star in If-None-Match means
// 304 for GET but 412 for POST. A date that cannot be parsed is ignored.
TEST_F(StaticSiteTest, HonoursConditionsAndRanges) {
  const std::string notes = fileWire("text/plain; charset=utf-8", kNotes);
  const std::string notModified =
      "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + kLastModified + "\r\nDate: " + kDate + "\r\n\r\n";
  const std::string failed = "HTTP/1.1 412 Precondition Failed\r\nLast-Modified: " + kLastModified +
                             "\r\nDate: " + kDate + "\r\nContent-Length: 0\r\n\r\n";
  // The range was well formed but lies outside the file, so this 416 also tells the real size, 10.
  // The plain `invalid` reply below, for a malformed range, has no Content-Range.
  const std::string noOverlap =
      "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */10\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: " +
      kDate + "\r\nContent-Length: 33\r\n\r\ninvalid range: failed to overlap\n";
  const std::string invalid = errorWire(416, "Requested Range Not Satisfiable", "invalid range");
  // One second before the files' own time, the smallest step an HTTP date can express.
  const std::string earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::string method, target;
    Fields fields;
    std::string expected;
  };
  // With 10 bytes, "-3" means 7-9 and "5-100" is cut to 5-9. In "0-1,20-30" the second range lies
  // past the end and is dropped, leaving an ordinary single-range reply. "0-,0-" would add up to
  // 20 bytes, more than the file, so the whole file is sent instead. "10-20" starts right at the
  // end and overlaps nothing. An empty file ignores the range and answers 200.
  const Case cases[] = {
      {"GET", "/notes.txt", {{"Range", "bytes=0-4"}}, partialWire("bytes 0-4/10", "01234")},
      {"GET", "/notes.txt", {{"Range", "bytes=-3"}}, partialWire("bytes 7-9/10", "789")},
      {"GET", "/notes.txt", {{"Range", "bytes=5-100"}}, partialWire("bytes 5-9/10", "56789")},
      {"GET", "/notes.txt", {{"Range", "bytes=0-1,20-30"}}, partialWire("bytes 0-1/10", "01")},
      {"HEAD", "/notes.txt", {{"Range", "bytes=0-4"}}, partialWire("bytes 0-4/10", "01234", false)},
      {"GET", "/notes.txt", {{"Range", "bytes=0-,0-"}}, notes},
      {"GET", "/notes.txt", {{"Range", "bytes="}}, notes},
      {"GET", "/notes.txt", {{"Range", "bytes=10-20"}}, noOverlap},
      {"GET", "/notes.txt", {{"Range", "bytes=-0"}}, noOverlap},
      {"GET", "/notes.txt", {{"Range", "items=0-1"}}, invalid},
      {"GET", "/notes.txt", {{"Range", "bytes=3-1"}}, invalid},
      {"GET", "/empty.txt", {{"Range", "bytes=0-0"}}, fileWire("text/plain; charset=utf-8", "")},
      {"GET", "/notes.txt", {{"If-Modified-Since", kLastModified}}, notModified},
      {"HEAD", "/notes.txt", {{"If-Modified-Since", kLastModified}}, notModified},
      {"GET", "/notes.txt", {{"If-Modified-Since", earlier}}, notes},
      {"POST", "/notes.txt", {{"If-Modified-Since", kLastModified}}, notes},
      {"GET", "/notes.txt", {{"If-None-Match", "*"}}, notModified},
      {"POST", "/notes.txt", {{"If-None-Match", "*"}}, failed},
      {"GET", "/notes.txt", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}}, notes},
      {"GET", "/notes.txt", {{"If-Match", "\"v1\""}}, failed},
      {"GET", "/notes.txt", {{"If-Match", "*"}}, notes},
      {"GET", "/notes.txt", {{"If-Unmodified-Since", earlier}}, failed},
      {"GET", "/notes.txt", {{"If-Unmodified-Since", "yesterday"}}, notes},
      {"GET", "/notes.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, notes},
      {"GET", "/notes.txt", {{"Range", "bytes=0-1"}, {"If-Range", kLastModified}}, partialWire("bytes 0-1/10", "01")},
      // A directory answers If-Modified-Since alone, without Last-Modified.
      {"GET",
       "/docs/",
       {{"If-Modified-Since", kLastModified}},
       "HTTP/1.1 304 Not Modified\r\nDate: " + kDate + "\r\n\r\n"},
      {"GET", "/docs/", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}}, get("/docs/")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire(server_, parsedRequest(c.method, c.target, c.fields)), c.expected)
        << c.method << " " << c.target << " " << ::testing::PrintToString(c.fields);
  }
}

TEST_F(StaticSiteTest, SendsSeveralRangesAsOneMultipartBody) {
  struct Case {
    std::string target, range, type;
    std::vector<std::pair<std::string, std::string>> parts;  // Content-Range, bytes
  };
  // Parts follow the order of the request and are neither sorted nor merged: 2500-2501 is sent
  // again although 2500-2509 already contains it. A space after the comma is accepted.
  const Case cases[] = {
      {"/notes.txt", "bytes=0-1,4-5", "text/plain; charset=utf-8", {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}}},
      {"/blob",
       "bytes=2500-2509, 10-19,2500-2501",
       "application/octet-stream",
       {{"bytes 2500-2509/3000", kBlob.substr(2500, 10)},
        {"bytes 10-19/3000", kBlob.substr(10, 10)},
        {"bytes 2500-2501/3000", kBlob.substr(2500, 2)}}},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string reply = wire(server_, parsedRequest(method, c.target, {{"Range", c.range}}));
      const std::string marker = "multipart/byteranges; boundary=";
      size_t at = reply.find(marker);
      ASSERT_NE(at, std::string::npos) << reply;
      // The boundary differs from reply to reply, so it is read out of each one and checked to be
      // 60 lowercase hex digits before the expected body is built around it.
      std::string boundary = reply.substr(at + marker.size(), 60);
      ASSERT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
      std::string body;
      for (const auto& [contentRange, bytes] : c.parts) {
        // The first delimiter opens the body directly; each later one begins with a line break
        // that belongs to the delimiter and not to the bytes of the part before.
        body += (body.empty() ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + contentRange +
                "\r\nContent-Type: " + c.type + "\r\n\r\n" + bytes;
      }
      body += "\r\n--" + boundary + "--\r\n";
      // HEAD announces the length of the complete multipart body, delimiters and part headers
      // included, but sends none of it.
      EXPECT_EQ(reply, "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nContent-Type: " + marker + boundary +
                           "\r\nLast-Modified: " + kLastModified + "\r\nDate: " + kDate + "\r\n\r\n" +
                           (std::string(method) == "HEAD" ? "" : body))
          << method << " " << c.range;
    }
  }
  // Every reply draws a boundary of its own.
  auto boundaryOf = [&](const std::string& reply) { return reply.substr(reply.find("boundary=") + 9, 60); };
  EXPECT_NE(boundaryOf(get("/notes.txt", {{"Range", "bytes=0-1,4-5"}})),
            boundaryOf(get("/notes.txt", {{"Range", "bytes=0-1,4-5"}})));
}

// Runs `work` in a child process under an unprivileged user and returns what
// it produced, or nothing when the user cannot be taken on.
std::optional<std::string> runUnprivileged(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    // The child only writes, so it gives up its copy of the reading end.
    close(fds[0]);
    // Groups go first and the user last, because a process that has given up root may no longer
    // change its groups. A run that is not root to begin with keeps its user as it is.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    std::string out = work();
    size_t done = 0;
    // A write to a pipe may take only part of the bytes, so the loop goes on from where the last
    // one stopped.
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    // _exit leaves at once, so the child neither returns into the test runner nor runs the
    // fixture's teardown on the tree the parent still uses.
    _exit(0);
  }
  // While the parent holds its own copy of the writing end, the pipe never reaches its end and the
  // read loop below would wait forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The pipe is drained before the wait: a child with more output than the pipe holds would
  // otherwise block in write while the parent waited for it to exit.
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, or one that ended with a nonzero code, gives no result, so partial
  // output is never compared.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

TEST_F(StaticSiteTest, RefusesWhatTheServiceMayNotRead) {
  put("locked.txt", "locked\n");
  // No permission bits at all. Root would read the file all the same, which is why the requests
  // are made in a child under another user.
  chmod((site_ + "/locked.txt").c_str(), 0);
  put("private/inner.txt", "inner\n");
  // Only the owner may enter, so for another user even the name inside cannot be looked up; that
  // must give a 403 and not a 404.
  chmod((site_ + "/private").c_str(), 0700);
  fs::create_directories(site_ + "/unlisted");
  chmod((site_ + "/unlisted").c_str(), 0311);  // may be passed through, not read
  // Its index could be opened through it, but the directory itself is
  // refused first.
  put("unlisted-index/index.html", kIndex);
  chmod((site_ + "/unlisted-index").c_str(), 0311);
  // Has to follow the last change to the tree, as the readable file in the list is compared with
  // its Last-Modified.
  setTimes(site_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/locked.txt", kForbidden},      {"/private/inner.txt", kForbidden},
      {"/private/", kForbidden},        {"/unlisted/", kForbidden},
      {"/unlisted-index/", kForbidden}, {"/notes.txt", fileWire("text/plain; charset=utf-8", kNotes)},
  };
  // Parsed here: a failure in the child would look like a user it cannot take on.
  std::vector<Request> requests;
  for (const auto& [target, expected] : cases) requests.push_back(parsedRequest("GET", target));
  std::optional<std::string> got = runUnprivileged([&] {
    std::string all;
    // Only one string comes back through the pipe, so the replies are joined with a separator and
    // the expected ones are joined in the same way.
    for (const Request& r : requests) all += wire(server_, r) + "\n--\n";
    return all;
  });
  if (!got) GTEST_SKIP() << "cannot run as an unprivileged user here";
  std::string want;
  for (const auto& [target, expected] : cases) want += expected + "\n--\n";
  EXPECT_EQ(*got, want);
}

TEST_F(StaticSiteTest, AnswersADirectoryThatCannotBeReadWith500) {
  // A process that has exited but is not yet reaped keeps its /proc
  // directory, and its "net" directory opens but can no longer be read.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped. That keeps its /proc entry in place
  // and its process number from being reused until the waitpid further down.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const std::string target = "/proc/" + std::to_string(pid) + "/net";
  // Stays true when the directory cannot even be opened, so that case is skipped too: the test
  // needs one that opens but fails on reading.
  bool readable = true;
  if (DIR* d = opendir(target.c_str())) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared first.
    errno = 0;
    while (readdir(d) != nullptr) {
    }
    readable = errno == 0;
    closedir(d);
  }
  if (readable) {
    // The skip leaves the test early, so the child is reaped here first.
    waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "this kernel reads " << target;
  }
  fs::create_directory_symlink(target, site_ + "/gone");
  struct stat st {};
  // Taken while the child is still unreaped; the expected Last-Modified comes from this entry and
  // not from the fixture's fixed time.
  ASSERT_EQ(stat(target.c_str(), &st), 0);

  ::testing::internal::CaptureStderr();
  std::string reply = get("/gone/");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Only now may the child be reaped, as its /proc directory goes away with it and the request
  // needed that directory.
  waitpid(pid, nullptr, 0);

  // The directory's Last-Modified stays on this reply.
  EXPECT_EQ(reply, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nLast-Modified: " +
                       formatHttpDate(st.st_mtim.tv_sec) + "\r\nX-Content-Type-Options: nosniff\r\nDate: " + kDate +
                       "\r\nContent-Length: 24\r\n\r\nError reading directory\n");
  // The message names the path under the site, not the /proc directory the link leads to. It is
  // searched for within the captured text, so whatever precedes it on the line is not compared.
  EXPECT_NE(log.find(" http: error reading directory: readdir " + site_ + "/gone: invalid argument\n"),
            std::string::npos)
      << log;
}

TEST_F(StaticSiteTest, ClosesEveryDescriptorOnEveryWayOut) {
  ASSERT_EQ(mkfifo((site_ + "/pipe").c_str(), 0644), 0);
  // Between them these end in whole files, listings, redirects, error replies, single and multiple
  // ranges, and failed conditions, so the descriptor has to be released at different stages of an
  // answer.
  const std::vector<std::pair<std::string, Fields>> requests = {
      {"/", {}},
      {"/notes.txt", {}},
      {"/blob", {}},
      {"/page", {}},
      {"/docs/", {}},
      {"/docs", {}},
      {"/idxdir/", {}},
      {"/notes.txt/", {}},
      {"/notes.txt/more", {}},
      {"/missing", {}},
      {"/loop", {}},
      {"/pipe", {}},
      {"/" + std::string(300, 'a'), {}},
      {"/notes.txt", {{"Range", "bytes=0-1,4-5"}}},
      {"/notes.txt", {{"Range", "bytes=0-1"}}},
      {"/notes.txt", {{"Range", "bytes=20-"}}},
      {"/notes.txt", {{"If-None-Match", "*"}}},
      {"/notes.txt", {{"If-Match", "\"x\""}}},
      {"/docs/", {{"If-Modified-Since", kLastModified}}},
  };
  for (const auto& [target, fields] : requests) get(target, fields);  // warm up one-time tables
  // Counted after the warm-up, so a descriptor opened once and kept does not look like a leak.
  const int before = testing::openDescriptorCount();
  // Each of the 19 requests runs 200 times as GET and 200 times as HEAD, 7600 in all. A single way
  // out that lost one descriptor each time would raise the count by at least 200.
  for (int round = 0; round < 200; ++round) {
    for (const auto& [target, fields] : requests) {
      get(target, fields);
      wire(server_, parsedRequest("HEAD", target, fields));
    }
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace tovrin
