#include "http/request_parser.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

using Status = RequestParser::Status;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  Status status = Status::NeedMore;
  ParseError error = ParseError::None;
  size_t consumed = 0;
  size_t completedAt = 0;  // length of the prefix at which the status stopped being NeedMore
  Request req;
};

// Feeds `bytes` to a fresh parser as a growing prefix that ends at each of
// `cuts` in turn (the last cut is the whole input). Every call gets its prefix
// in a heap buffer of exactly that size, so a read past the end trips ASan, and
// a parser that kept a pointer into an earlier buffer reads freed memory.
Outcome feed(std::string_view bytes, bool afterPost, const std::vector<size_t>& cuts) {
  RequestParser parser;
  parser.reset(afterPost);
  Outcome o;
  for (size_t cut : cuts) {
    std::unique_ptr<char[]> buf(new char[cut]);
    std::memcpy(buf.get(), bytes.data(), cut);
    o.status = parser.parse(std::string_view(buf.get(), cut), o.req);
    if (o.status != Status::NeedMore) {
      o.completedAt = cut;
      break;
    }
  }
  if (o.status == Status::Complete) o.consumed = parser.consumed();
  if (o.status == Status::Error) o.error = parser.error();
  return o;
}

// More bytes than a string holds in itself.
constexpr size_t kInlineRoomTail = 32;

Outcome parseWhole(std::string_view bytes, bool afterPost = false) { return feed(bytes, afterPost, {bytes.size()}); }

Fields fieldsOf(const Request& r) {
  Fields out;
  for (const Header::Field& f : r.header.fields()) out.emplace_back(f.name, f.value);
  return out;
}

void expectSameOutcome(const Outcome& want, const Outcome& got) {
  EXPECT_EQ(want.status, got.status);
  EXPECT_EQ(want.error, got.error);
  EXPECT_EQ(want.consumed, got.consumed);
  if (want.status != Status::Complete || got.status != Status::Complete) return;
  EXPECT_EQ(want.req.method, got.req.method);
  EXPECT_EQ(want.req.isHead, got.req.isHead);
  EXPECT_EQ(want.req.target, got.req.target);
  EXPECT_EQ(want.req.url.scheme, got.req.url.scheme);
  EXPECT_EQ(want.req.url.host, got.req.url.host);
  EXPECT_EQ(want.req.url.path, got.req.url.path);
  EXPECT_EQ(want.req.url.rawPath, got.req.url.rawPath);
  EXPECT_EQ(want.req.rawQuery(), got.req.rawQuery());
  EXPECT_EQ(want.req.url.forceQuery, got.req.url.forceQuery);
  EXPECT_EQ(want.req.url.pathIsPlain, got.req.url.pathIsPlain);
  EXPECT_EQ(want.req.protoMajor, got.req.protoMajor);
  EXPECT_EQ(want.req.protoMinor, got.req.protoMinor);
  EXPECT_EQ(fieldsOf(want.req), fieldsOf(got.req));
  EXPECT_EQ(want.req.host(), got.req.host());
  EXPECT_EQ(want.req.bodyFraming, got.req.bodyFraming);
  EXPECT_EQ(want.req.contentLength, got.req.contentLength);
  EXPECT_EQ(want.req.lengthBesideChunked, got.req.lengthBesideChunked);
}

std::string manyFields(size_t n, std::string_view extraPerField = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += "X-F" + std::to_string(i) + ": v\r\n";
    s += extraPerField;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Accepted requests: bytes -> every parsed field.

struct Accepted {
  std::string name;
  std::string bytes;
  bool afterPost = false;
  std::string method = "GET";
  bool isHead = false;
  std::string target = "/";
  std::string scheme = "";
  std::string urlHost = "";
  std::string path = "/";
  std::string rawPath = "";
  std::string rawQuery = "";
  bool forceQuery = false;
  int major = 1;
  int minor = 1;
  std::string host = "a";
  BodyFraming framing = BodyFraming::None;
  int64_t contentLength = 0;
  bool lengthBesideChunked = false;
  std::optional<Fields> fields = std::nullopt;    // checked when given
  std::optional<size_t> consumed = std::nullopt;  // default: the whole input
};

std::vector<Accepted> acceptedCases() {
  const std::string h = "Host: a\r\n";
  const std::string longTarget = "/" + std::string(5000, 'p') + "%41/b?q=1";
  return {
      {.name = "crlf", .bytes = "GET / HTTP/1.1\r\nHost: a\r\n\r\n", .fields = Fields{{"Host", "a"}}},
      {.name = "bare_lf", .bytes = "GET / HTTP/1.1\nHost: a\n\n", .fields = Fields{{"Host", "a"}}},
      {.name = "mixed_line_ends",
       .bytes = "GET / HTTP/1.1\nHost: a\r\nX: y\n\r\n",
       .fields = Fields{{"Host", "a"}, {"X", "y"}}},
      {.name = "canonical_names_trimmed_values",
       .bytes = "GET / HTTP/1.1\r\nhost: a\r\ncontent-TYPE:  \t text/x \t\r\nx-my-HEADER:v\r\n"
                "X-Empty:\r\nX-Utf8: caf\xC3\xA9 \x80\xFF\r\n\r\n",
       .fields = Fields{{"Host", "a"},
                        {"Content-Type", "text/x"},
                        {"X-My-Header", "v"},
                        {"X-Empty", ""},
                        {"X-Utf8", "caf\xC3\xA9 \x80\xFF"}}},
      {.name = "obs_fold_joined_with_one_blank",
       .bytes = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: one \r\n   two\t\r\n\tthree\r\nX-Late:\r\n late\r\n"
                "X-Blank: b\r\n \t \r\n\r\n",
       .fields = Fields{{"Host", "a"}, {"X-Long", "one two three"}, {"X-Late", "late"}, {"X-Blank", "b"}}},
      {.name = "http10_without_host",
       .bytes = "GET /api/healthz HTTP/1.0\r\n\r\n",
       .target = "/api/healthz",
       .path = "/api/healthz",
       .minor = 0,
       .host = "",
       .fields = Fields{}},
      {.name = "minor_above_one_is_11", .bytes = "GET / HTTP/1.2\r\n" + h + "\r\n", .minor = 1},
      {.name = "minor_nine_is_11", .bytes = "GET / HTTP/1.9\r\n" + h + "\r\n", .minor = 1},
      {.name = "http2_preface",
       .bytes = "PRI * HTTP/2.0\r\n\r\n",
       .method = "PRI",
       .target = "*",
       .path = "*",
       .rawPath = "*",
       .major = 2,
       .minor = 0,
       .host = "",
       .fields = Fields{}},
      {.name = "http2_preface_rest_not_read",
       .bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       .method = "PRI",
       .target = "*",
       .path = "*",
       .rawPath = "*",
       .major = 2,
       .minor = 0,
       .host = "",
       .consumed = 18},
      {.name = "options_asterisk",
       .bytes = "OPTIONS * HTTP/1.1\r\n" + h + "\r\n",
       .method = "OPTIONS",
       .target = "*",
       .path = "*",
       .rawPath = "*"},
      {.name = "query",
       .bytes = "GET /app/index.html?v=2 HTTP/1.1\r\n" + h + "\r\n",
       .target = "/app/index.html?v=2",
       .path = "/app/index.html",
       .rawQuery = "v=2"},
      {.name = "lone_question_mark",
       .bytes = "GET /app/? HTTP/1.1\r\n" + h + "\r\n",
       .target = "/app/?",
       .path = "/app/",
       .forceQuery = true},
      {.name = "query_split_at_first_question_mark_and_kept_raw",
       .bytes = "GET /a?b?%zz%41 HTTP/1.1\r\n" + h + "\r\n",
       .target = "/a?b?%zz%41",
       .path = "/a",
       .rawQuery = "b?%zz%41"},
      {.name = "escape_that_reencodes_the_same",
       .bytes = "GET /a%20b.txt HTTP/1.1\r\n" + h + "\r\n",
       .target = "/a%20b.txt",
       .path = "/a b.txt"},
      {.name = "encoded_slash_keeps_raw",
       .bytes = "GET /a%2fb HTTP/1.1\r\n" + h + "\r\n",
       .target = "/a%2fb",
       .path = "/a/b",
       .rawPath = "/a%2fb"},
      {.name = "needless_escape_keeps_raw",
       .bytes = "GET /%41 HTTP/1.1\r\n" + h + "\r\n",
       .target = "/%41",
       .path = "/A",
       .rawPath = "/%41"},
      {.name = "raw_high_bytes_keep_raw",
       .bytes = "GET /caf\xC3\xA9 HTTP/1.1\r\n" + h + "\r\n",
       .target = "/caf\xC3\xA9",
       .path = "/caf\xC3\xA9",
       .rawPath = "/caf\xC3\xA9"},
      {.name = "sub_delims_keep_raw",
       .bytes = "GET /a!b HTTP/1.1\r\n" + h + "\r\n",
       .target = "/a!b",
       .path = "/a!b",
       .rawPath = "/a!b"},
      {.name = "absolute_form_userinfo_dropped_host_wins",
       .bytes = "GET http://user:pw@example.com:8080/x%20y?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       .target = "http://user:pw@example.com:8080/x%20y?q=1",
       .scheme = "http",
       .urlHost = "example.com:8080",
       .path = "/x y",
       .rawQuery = "q=1",
       .host = "example.com:8080"},
      {.name = "absolute_form_scheme_as_sent_no_path",
       .bytes = "GET HTTP://Example.COM?x HTTP/1.1\r\n" + h + "\r\n",
       .target = "HTTP://Example.COM?x",
       .scheme = "HTTP",
       .urlHost = "Example.COM",
       .path = "",
       .rawQuery = "x",
       .host = "Example.COM"},
      {.name = "absolute_form_empty_host_uses_field",
       .bytes = "GET http:///p HTTP/1.1\r\n" + h + "\r\n",
       .target = "http:///p",
       .scheme = "http",
       .path = "/p"},
      {.name = "absolute_form_opaque_has_no_path",
       .bytes = "GET urn:x:y HTTP/1.1\r\n" + h + "\r\n",
       .target = "urn:x:y",
       .scheme = "urn",
       .path = ""},
      {.name = "connect_authority_needs_no_host",
       .bytes = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       .method = "CONNECT",
       .target = "example.com:443",
       .urlHost = "example.com:443",
       .path = "",
       .host = "example.com:443"},
      {.name = "connect_origin_form",
       .bytes = "CONNECT /x HTTP/1.1\r\n" + h + "\r\n",
       .method = "CONNECT",
       .target = "/x",
       .path = "/x"},
      {.name = "connect_origin_form_without_host",
       .bytes = "CONNECT /x HTTP/1.1\r\n\r\n",
       .method = "CONNECT",
       .target = "/x",
       .path = "/x",
       .host = ""},
      {.name = "method_case_and_extension_kept", .bytes = "m-Search / HTTP/1.1\r\n" + h + "\r\n", .method = "m-Search"},
      {.name = "head", .bytes = "HEAD / HTTP/1.1\r\n" + h + "\r\n", .method = "HEAD", .isHead = true},
      {.name = "head_in_lower_case_is_another_method", .bytes = "head / HTTP/1.1\r\n" + h + "\r\n", .method = "head"},
      {.name = "long_head_request_line",
       .bytes = "HEAD " + longTarget + " HTTP/1.1\r\n" + h + "\r\n",
       .method = "HEAD",
       .isHead = true,
       .target = longTarget,
       .path = "/" + std::string(5000, 'p') + "A/b",
       .rawPath = "/" + std::string(5000, 'p') + "%41/b",
       .rawQuery = "q=1"},
      {.name = "post_skips_four_crlf_bytes",
       .bytes = "\r\n\r\nPOST / HTTP/1.1\r\n" + h + "\r\n",
       .afterPost = true,
       .method = "POST"},
      {.name = "post_skips_fewer", .bytes = "\nGET / HTTP/1.1\r\n" + h + "\r\n", .afterPost = true},
      {.name = "post_skip_nothing_to_skip", .bytes = "GET / HTTP/1.1\r\n" + h + "\r\n", .afterPost = true},
      {.name = "content_length",
       .bytes = "POST / HTTP/1.1\r\n" + h + "Content-Length: 10\r\n\r\n0123456789",
       .method = "POST",
       .framing = BodyFraming::Length,
       .contentLength = 10,
       .consumed = 48},
      {.name = "content_length_zero",
       .bytes = "POST / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n",
       .method = "POST",
       .framing = BodyFraming::Length,
       .contentLength = 0},
      {.name = "content_length_largest",
       .bytes = "POST / HTTP/1.1\r\n" + h + "Content-Length: 9223372036854775807\r\n\r\n",
       .method = "POST",
       .framing = BodyFraming::Length,
       .contentLength = INT64_MAX},
      {.name = "content_length_repeated_collapses",
       .bytes = "POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\nX: y\r\ncontent-length:  5\r\n\r\n",
       .method = "POST",
       .framing = BodyFraming::Length,
       .contentLength = 5,
       .fields = Fields{{"Host", "a"}, {"X", "y"}, {"Content-Length", "5"}}},
      {.name = "chunked_drops_content_length",
       .bytes = "POST / HTTP/1.1\r\n" + h + "Content-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n",
       .method = "POST",
       .framing = BodyFraming::Chunked,
       .lengthBesideChunked = true,
       .fields = Fields{{"Host", "a"}, {"Transfer-Encoding", "Chunked"}}},
      // The Host field after fields that the framing removes or collapses.
      {.name = "host_after_a_dropped_content_length",
       .bytes = "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nHost: late:1\r\n\r\n",
       .method = "POST",
       .host = "late:1",
       .framing = BodyFraming::Chunked,
       .lengthBesideChunked = true,
       .fields = Fields{{"Transfer-Encoding", "chunked"}, {"Host", "late:1"}}},
      {.name = "host_after_collapsed_content_lengths",
       .bytes = "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\nhost: [::1]:8\r\n\r\n",
       .method = "POST",
       .host = "[::1]:8",
       .framing = BodyFraming::Length,
       .contentLength = 5,
       .fields = Fields{{"Host", "[::1]:8"}, {"Content-Length", "5"}}},
      {.name = "http10_ignores_transfer_encoding",
       .bytes = "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       .method = "POST",
       .minor = 0,
       .host = "",
       .framing = BodyFraming::Length,
       .contentLength = 3},
      {.name = "http10_chunked_is_not_framing",
       .bytes = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       .method = "POST",
       .minor = 0,
       .host = "",
       .framing = BodyFraming::None},
      {.name = "empty_host", .bytes = "GET / HTTP/1.1\r\nHost:\r\n\r\n", .host = ""},
      {.name = "host_every_allowed_char",
       .bytes = "GET / HTTP/1.1\r\nHost: [::1]:80,aZ09!$%&'()*+-.;=_~\r\n\r\n",
       .host = "[::1]:80,aZ09!$%&'()*+-.;=_~"},
      {.name = "500_fields", .bytes = "GET / HTTP/1.1\r\n" + h + manyFields(499) + "\r\n"},
      {.name = "500_fields_continuations_not_counted",
       .bytes = "GET / HTTP/1.1\r\n" + h + manyFields(499, " more\r\n") + "\r\n"},
      // Longer than kHeldRequestLine: a block that arrives in pieces takes
      // this line only at its end, and must come to the same request.
      {.name = "long_request_line",
       .bytes = "GET " + longTarget + " HTTP/1.1\r\n" + h + "X: one\r\n two\r\n\r\n",
       .target = longTarget,
       .path = "/" + std::string(5000, 'p') + "A/b",
       .rawPath = "/" + std::string(5000, 'p') + "%41/b",
       .rawQuery = "q=1",
       .fields = Fields{{"Host", "a"}, {"X", "one two"}}},
  };
}

void expectAccepted(const Accepted& c, const Outcome& o) {
  ASSERT_EQ(o.status, Status::Complete) << "error " << static_cast<int>(o.error);
  EXPECT_EQ(o.consumed, c.consumed.value_or(c.bytes.size()));
  EXPECT_EQ(o.req.method, c.method);
  EXPECT_EQ(o.req.isHead, c.isHead);
  EXPECT_EQ(o.req.target, c.target);
  EXPECT_EQ(o.req.url.scheme, c.scheme);
  EXPECT_EQ(o.req.url.host, c.urlHost);
  EXPECT_EQ(o.req.url.path, c.path);
  EXPECT_EQ(o.req.url.rawPath, c.rawPath);
  EXPECT_EQ(o.req.rawQuery(), c.rawQuery);
  EXPECT_EQ(o.req.url.forceQuery, c.forceQuery);
  EXPECT_EQ(o.req.protoMajor, c.major);
  EXPECT_EQ(o.req.protoMinor, c.minor);
  EXPECT_EQ(o.req.host(), c.host);
  EXPECT_EQ(o.req.bodyFraming, c.framing);
  EXPECT_EQ(o.req.contentLength, c.contentLength);
  EXPECT_EQ(o.req.lengthBesideChunked, c.lengthBesideChunked);
  if (c.fields) {
    EXPECT_EQ(fieldsOf(o.req), *c.fields);
  }
  // A path said to be plain is taken by the router and the log as it
  // stands: it must be its own escaped form, with nothing raw and no query.
  // The usual target, all of it bytes that escaping keeps, is said to be.
  const bool keptBytesOnly = c.target.starts_with('/') && std::all_of(c.target.begin(), c.target.end(), [](char ch) {
                               return isPathKeptByte(static_cast<unsigned char>(ch));
                             });
  EXPECT_EQ(o.req.url.pathIsPlain, keptBytesOnly);
  if (o.req.url.pathIsPlain) {
    EXPECT_EQ(escapePath(o.req.url.path), o.req.url.path);
    EXPECT_EQ(o.req.url.rawPath, "");
    EXPECT_EQ(o.req.target, o.req.url.path);
  }
}

TEST(RequestParser, AcceptedRequests) {
  for (const Accepted& c : acceptedCases()) {
    SCOPED_TRACE(c.name);
    expectAccepted(c, parseWhole(c.bytes, c.afterPost));
  }
}

TEST(RequestParser, LeavesRemoteAddrToTheCaller) {
  RequestParser p;
  p.reset();
  Request r;
  r.remoteAddr = "192.0.2.7:51234";
  ASSERT_EQ(p.parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n", r), Status::Complete);
  EXPECT_EQ(r.remoteAddr, "192.0.2.7:51234");
}

TEST(RequestParser, ResetPreparesTheNextRequest) {
  RequestParser p;
  Request r;
  p.reset();
  ASSERT_EQ(p.parse("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n", r), Status::Complete);
  p.reset(true);
  ASSERT_EQ(p.parse("\r\nGET /y HTTP/1.0\r\n\r\n", r), Status::Complete);
  EXPECT_EQ(p.consumed(), 21u);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url.path, "/y");
  EXPECT_EQ(r.protoMinor, 0);
  EXPECT_TRUE(r.header.empty());
  EXPECT_EQ(r.bodyFraming, BodyFraming::None);
  p.reset();
  ASSERT_EQ(p.parse("G@T / HTTP/1.1\r\n", r), Status::Error);
  p.reset();
  EXPECT_EQ(p.parse("GET / HTTP/1.1\r\nHost: b\r\n\r\n", r), Status::Complete);
  EXPECT_EQ(r.host(), "b");
}

TEST(RequestParser, ResetAfterAnErrorForgetsTheFieldsSoFar) {
  RequestParser p;
  Request r;
  p.reset();
  ASSERT_EQ(p.parse("GET / HTTP/1.1\r\nX-Old: 1\r\nOops\r\n\r\n", r), Status::Error);
  p.reset();
  ASSERT_EQ(p.parse("GET /n HTTP/1.1\r\nHost: c\r\n\r\n", r), Status::Complete);
  EXPECT_EQ(fieldsOf(r), (Fields{{"Host", "c"}}));
}

// The parser sets every member of the head straight in the request it is
// given, so a request that held another one comes out as a fresh one would:
// nothing of the earlier request (its target's parts, its fields, its body
// framing, its host) stays behind, nor anything the parser kept of it.
TEST(RequestParser, ARequestThatHeldAnotherComesOutAsAFreshOne) {
  const std::string earlier[] = {
      "GET http://user@other.example:81/p%41th?x=1 HTTP/1.1\r\nHost: b\r\n\r\n",
      "POST /up? HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\nX: one\r\n two\r\n\r\n",
      "HEAD /h HTTP/1.0\r\nContent-Length: 7\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: b\r\n\r\n",
      // Refused in the middle of the block, and at its end.
      "GET /a%41?q HTTP/1.1\r\nHost: b\r\nOops\r\n\r\n",
      "GET /a%41?q HTTP/1.1\r\nHost: b\r\nHost: c\r\n\r\n",
  };
  for (const Accepted& c : acceptedCases()) {
    const Outcome fresh = parseWhole(c.bytes, c.afterPost);
    for (const std::string& before : earlier) {
      SCOPED_TRACE(c.name + " after " + before);
      RequestParser p;
      Outcome o;
      p.reset();
      p.parse(before, o.req);
      p.reset(c.afterPost);
      o.status = p.parse(c.bytes, o.req);
      if (o.status == Status::Complete) o.consumed = p.consumed();
      expectSameOutcome(fresh, o);
    }
  }
}

// Short names and values are taken a string's whole inline room at a time
// where that many bytes of the block follow them, and the usual way where
// they do not: the same request must come out the same whether it ends its
// buffer (its last fields taken the usual way) or bytes follow it, as a
// pipelined request's do (all of them taken a room at a time).
TEST(RequestParser, FieldsTheSameWithBytesAfterTheBlock) {
  std::vector<std::string> cases;
  for (const Accepted& c : acceptedCases()) cases.push_back(c.bytes);
  // Names and values of every length around a string's inline room, last
  // in the block.
  for (size_t n = 1; n <= 20; ++n) {
    cases.push_back("GET / HTTP/1.1\r\nHost: " + std::string(n, 'h') + "\r\n\r\n");
    cases.push_back("GET / HTTP/1.1\r\nHost: a\r\n" + std::string(n, 'x') + ":\r\n\r\n");
    cases.push_back("GET / HTTP/1.1\r\nHost: a\r\nX-y:" + std::string(n, 'v') + "\n\n");
  }
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const Outcome alone = parseWhole(bytes);
    expectSameOutcome(alone, parseWhole(bytes + std::string(kInlineRoomTail, 'Z')));
    expectSameOutcome(alone, parseWhole(bytes + "GET / HTTP/1.1\r\n"));
  }
}

// Long values and targets are checked several bytes at a time; a control byte
// must be found wherever it stands, and the bytes allowed must pass anywhere.
TEST(RequestParser, ControlBytesAtEveryPosition) {
  const std::string plain(19, 'v');
  for (size_t pos = 0; pos < plain.size(); ++pos) {
    for (int bad : {0x00, 0x01, 0x0B, 0x1F, 0x7F, 0x0D}) {
      std::string value = plain;
      value[pos] = static_cast<char>(bad);
      SCOPED_TRACE("position " + std::to_string(pos) + " byte " + std::to_string(bad));
      Outcome field = parseWhole("GET / HTTP/1.1\r\nHost: a\r\nX: " + value + "\r\n\r\n");
      EXPECT_EQ(field.status, Status::Error);
      EXPECT_EQ(field.error, ParseError::BadRequest);
      Outcome target = parseWhole("GET /" + value + " HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(target.status, Status::Error);
      EXPECT_EQ(target.error, ParseError::BadRequest);
    }
    for (int good : {0x09, 0x20, 0x7E, 0x80, 0xA0, 0xFF}) {
      std::string value = plain;
      value[pos] = static_cast<char>(good);
      SCOPED_TRACE("position " + std::to_string(pos) + " byte " + std::to_string(good));
      Outcome o = parseWhole("GET / HTTP/1.1\r\nHost: a\r\nX: -" + value + "-\r\n\r\n");
      ASSERT_EQ(o.status, Status::Complete);
      EXPECT_EQ(o.req.header.value("X"), "-" + value + "-");
    }
  }
}

// A line whole in the bytes of a call is taken in one pass that finds its
// end on the way; a line that arrives in pieces is found by a search for its
// LF and checked after. Both must come to the same outcome for every line:
// each case is parsed whole, and again cut two bytes into each of its lines
// in turn, so that the first look at that line sees only a part of it.
TEST(RequestParser, OnePassLinesAgreeWithTheLineSearch) {
  std::vector<std::string> cases;
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Two bytes of interest anywhere in a value, in the same word or not.
  const char interesting[] = {'v', '\t', ' ', '\x7F', '\x80', '\xFF', '\r', '\x01', '\n'};
  for (size_t i = 0; i < 12; ++i) {
    for (size_t j = i + 1; j < 12; ++j) {
      for (char a : interesting) {
        for (char b : interesting) {
          std::string value(12, 'v');
          value[i] = a;
          value[j] = b;
          cases.push_back(start + "X:" + value + "\r\n\r\n");
        }
      }
    }
  }
  // Line ends and request lines of every shape near the usual one.
  for (const char* line : {"GET / HTTP/1.1\n", "GET / HTTP/1.1\r\r\n", "GET / HTTP/1.1 \r\n", "GET / HTTP/1.10\r\n",
                           "GET / HTTP/1.\n1\r\n", "GET / HTTP/1\n.1\r\n", "GET  / HTTP/1.1\r\n",
                           "GET /a?b HTTP/1.1\r\n", "GET /%41 HTTP/1.0\r\n", "GET * HTTP/1.1\r\n",
                           "GET /\x80 HTTP/1.1\r\n", "GETX / HTTP/1.1\r\n", "GET\t/ HTTP/1.1\r\n", "GET / HTTP/2.0\r\n",
                           "PRI * HTTP/2.0\r\n", "GE / HTTP/1.1\r\n", "GET / HTTP/1.1\rX\n"}) {
    cases.push_back(std::string(line) + "Host: a\r\n\r\n");
  }
  for (const char* fields :
       {"Host: a\n\n", "Host: a\r\n\n", "Host: a\n\r\n", "Host: a\r\r\n\r\n", "Host: a\r\n \r\n\r\n",
        "Host: a\r\n\r\r\n", "Host:a\r\nX: 1\r\n \t2\r\n\r\n", "Host : a\r\n\r\n", ":a\r\n\r\n"}) {
    cases.push_back("GET / HTTP/1.1\r\n" + std::string(fields));
  }
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const Outcome whole = parseWhole(bytes);
    for (size_t lineStart = 0; lineStart < bytes.size(); lineStart = bytes.find('\n', lineStart) + 1) {
      const size_t cut = std::min(bytes.size() - 1, lineStart + 2);
      expectSameOutcome(whole, feed(bytes, false, {cut, bytes.size()}));
      if (::testing::Test::HasFailure()) return;
      if (bytes.find('\n', lineStart) == std::string::npos) break;
    }
  }
}

// A value is checked eight bytes at a time, its last bytes in a word that
// overlaps the one before: a control byte at either end of a value of any
// length is found, and a clean value of any length passes.
TEST(RequestParser, ControlBytesAtTheEndsOfValuesOfEveryLength) {
  for (size_t length = 1; length <= 25; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string clean(length, 'v');
    Outcome o = parseWhole("GET / HTTP/1.1\r\nHost: a\r\nX:" + clean + "\r\n\r\n");
    ASSERT_EQ(o.status, Status::Complete);
    EXPECT_EQ(o.req.header.value("X"), clean);
    for (size_t pos : {size_t{0}, length - 1}) {
      std::string value = clean;
      value[pos] = '\x01';
      EXPECT_EQ(parseWhole("GET / HTTP/1.1\r\nHost: a\r\nX:" + value + "\r\n\r\n").error, ParseError::BadRequest);
    }
  }
}

// A field name is scanned four bytes at a time: a byte that is not a token
// byte is refused wherever it stands in a name of any length.
TEST(RequestParser, NonTokenByteAtEveryPositionOfAName) {
  for (size_t length = 1; length <= 13; ++length) {
    for (size_t pos = 0; pos < length; ++pos) {
      std::string name(length, 'n');
      name[pos] = '(';
      SCOPED_TRACE(name);
      EXPECT_EQ(parseWhole("GET / HTTP/1.1\r\nHost: a\r\n" + name + ": v\r\n\r\n").error, ParseError::BadRequest);
    }
    const std::string name(length, 'n');
    Outcome o = parseWhole("GET / HTTP/1.1\r\nHost: a\r\n" + name + ": v\r\n\r\n");
    ASSERT_EQ(o.status, Status::Complete);
    EXPECT_EQ(o.req.header.fields().back().name, "N" + name.substr(1));
  }
}

// Every byte that may stand in a target, between two letters of an origin
// form path: the bytes that path escaping keeps leave the path as sent and
// keep no raw form; any other byte leaves the path as sent and keeps the raw
// form beside it, except "?" (the query) and "%" (an escape, here malformed).
TEST(RequestParser, EveryTargetByteInAPath) {
  for (int b = 0x21; b <= 0xFF; ++b) {
    if (b == 0x7F) continue;
    const char c = static_cast<char>(b);
    const std::string target = std::string("/x") + c + "y";
    SCOPED_TRACE("byte " + std::to_string(b));
    Outcome o = parseWhole("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    if (c == '%') {
      EXPECT_EQ(o.error, ParseError::BadRequest);
      continue;
    }
    ASSERT_EQ(o.status, Status::Complete);
    EXPECT_EQ(o.req.target, target);
    if (c == '?') {
      EXPECT_EQ(o.req.url.path, "/x");
      EXPECT_EQ(o.req.rawQuery(), "y");
      continue;
    }
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
    EXPECT_EQ(o.req.url.path, target);
    EXPECT_EQ(o.req.url.rawPath, kept ? "" : target);
    EXPECT_EQ(o.req.rawQuery(), "");
    EXPECT_FALSE(o.req.url.forceQuery);
  }
}

// ---------------------------------------------------------------------------
// Refused requests: bytes -> the error, and the exact reply.

struct Rejected {
  std::string name;
  std::string bytes;
  ParseError error;
  bool afterPost = false;
};

std::vector<Rejected> rejectedCases() {
  const std::string h = "Host: a\r\n";
  const std::string get = "GET / HTTP/1.1\r\n" + h;
  using E = ParseError;
  return {
      {"empty_line_without_post", "\r\nGET / HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"post_skip_stops_at_four", "\r\n\r\n\r\nGET / HTTP/1.1\r\n" + h + "\r\n", E::BadRequest, true},
      {"one_blank", "GET /HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"no_blank", "GET\r\n" + h + "\r\n", E::BadRequest},
      {"empty_target", "GET  HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"blank_in_target", "GET /a b HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"trailing_blank", "GET / HTTP/1.1 \r\n" + h + "\r\n", E::BadRequest},
      {"empty_method", " / HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"method_not_token", "G(T / HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"version_3_0", "GET / HTTP/3.0\r\n" + h + "\r\n", E::VersionNotSupported},
      {"version_0_9", "GET / HTTP/0.9\r\n" + h + "\r\n", E::VersionNotSupported},
      {"version_2_0_not_preface", "GET / HTTP/2.0\r\n" + h + "\r\n", E::VersionNotSupported},
      {"pri_with_path", "PRI / HTTP/2.0\r\n\r\n", E::VersionNotSupported},
      {"version_12_0", "GET / HTTP/12.0\r\n" + h + "\r\n", E::BadRequest},
      {"version_lower_case", "GET / http/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"version_no_minor", "GET / HTTP/1\r\n" + h + "\r\n", E::BadRequest},
      {"version_letter", "GET / HTTP/1.x\r\n" + h + "\r\n", E::BadRequest},
      {"stray_cr_after_version", "GET / HTTP/1.1\r\r\n" + h + "\r\n", E::BadRequest},
      {"target_relative", "GET foo HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"target_scheme_starts_with_digit", "GET 1http://x/ HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"target_asterisk_prefix", "OPTIONS *x HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"target_control_byte", "GET /a\x01z HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"target_del", "GET /a\x7F HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"target_tab", "GET /a\tb HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"path_bad_escape", "GET /%zz HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"path_short_escape", "GET /a%4 HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"absolute_path_bad_escape", "GET http://x/%g0 HTTP/1.1\r\n" + h + "\r\n", E::BadRequest},
      {"connect_authority_with_path", "CONNECT example.com:443/x HTTP/1.1\r\n\r\n", E::BadRequest},
      {"connect_authority_with_userinfo", "CONNECT u@example.com:443 HTTP/1.1\r\n\r\n", E::BadRequest},
      {"field_without_colon", get + "Oops\r\n\r\n", E::BadRequest},
      {"blank_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", E::BadRequest},
      {"empty_name", get + ": v\r\n\r\n", E::BadRequest},
      {"name_not_token", get + "X(y): v\r\n\r\n", E::BadRequest},
      {"first_field_line_folded", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", E::BadRequest},
      {"value_control_byte", get + "X: a\x01z\r\n\r\n", E::BadRequest},
      {"value_nul", get + std::string("X: a\0z\r\n\r\n", 9), E::BadRequest},
      {"value_del", get + "X: a\x7F\r\n\r\n", E::BadRequest},
      {"value_stray_cr", get + "X: a\rb\r\n\r\n", E::BadRequest},
      {"continuation_control_byte", get + "X: a\r\n b\x02\r\n\r\n", E::BadRequest},
      {"two_host_fields", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", E::BadRequest},
      {"missing_host", "GET /api/healthz HTTP/1.1\r\n\r\n", E::MissingHost},
      {"missing_host_minor_above_one", "GET / HTTP/1.2\r\n\r\n", E::MissingHost},
      {"missing_host_absolute_form", "GET http://x/ HTTP/1.1\r\n\r\n", E::MissingHost},
      {"host_with_blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::MalformedHost},
      {"host_with_blank_after_collapsed_lengths",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\nHost: a b\r\n\r\n", E::MalformedHost},
      {"bad_length_before_a_bad_host", "POST / HTTP/1.1\r\nContent-Length: x\r\nHost: a b\r\n\r\n", E::BadRequest},
      {"bad_coding_before_a_bad_host", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nHost: a b\r\n\r\n",
       E::UnsupportedTransferEncoding},
      {"host_with_slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", E::MalformedHost},
      {"host_with_userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", E::MalformedHost},
      {"host_with_high_byte", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n", E::MalformedHost},
      {"folded_host_value_has_blank", "GET / HTTP/1.1\r\nHost: a\r\n :80\r\n\r\n", E::MalformedHost},
      {"host_checked_in_http10", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", E::MalformedHost},
      {"te_gzip", get + "Transfer-Encoding: gzip\r\n\r\n", E::UnsupportedTransferEncoding},
      {"te_gzip_chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n", E::UnsupportedTransferEncoding},
      {"te_chunked_twice", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::UnsupportedTransferEncoding},
      {"te_identity", get + "Transfer-Encoding: identity\r\n\r\n", E::UnsupportedTransferEncoding},
      {"te_empty", get + "Transfer-Encoding:\r\n\r\n", E::UnsupportedTransferEncoding},
      {"cl_letters", get + "Content-Length: abc\r\n\r\n", E::BadRequest},
      {"cl_negative", get + "Content-Length: -1\r\n\r\n", E::BadRequest},
      {"cl_plus", get + "Content-Length: +5\r\n\r\n", E::BadRequest},
      {"cl_empty", get + "Content-Length:\r\n\r\n", E::BadRequest},
      {"cl_inner_blank", get + "Content-Length: 1 2\r\n\r\n", E::BadRequest},
      {"cl_list", get + "Content-Length: 5, 5\r\n\r\n", E::BadRequest},
      {"cl_overflow", get + "Content-Length: 9223372036854775808\r\n\r\n", E::BadRequest},
      {"cl_differ", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", E::BadRequest},
      {"cl_differ_in_spelling", get + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", E::BadRequest},
      {"cl_invalid_beside_chunked", get + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", E::BadRequest},
      {"501_fields", "GET / HTTP/1.1\r\n" + h + manyFields(500) + "\r\n", E::HeaderTooLarge},
  };
}

TEST(RequestParser, RejectedRequests) {
  for (const Rejected& c : rejectedCases()) {
    SCOPED_TRACE(c.name);
    Outcome o = parseWhole(c.bytes, c.afterPost);
    ASSERT_EQ(o.status, Status::Error);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(RequestParser, ErrorReplies) {
  const std::string common = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const std::vector<std::pair<ParseError, std::string>> cases = {
      {ParseError::None, ""},
      {ParseError::BadRequest, "HTTP/1.1 400 Bad Request" + common + "400 Bad Request"},
      {ParseError::MissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" + common +
                                    "400 Bad Request: missing required Host header"},
      {ParseError::MalformedHost,
       "HTTP/1.1 400 Bad Request: malformed Host header" + common + "400 Bad Request: malformed Host header"},
      {ParseError::HeaderTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large" + common + "431 Request Header Fields Too Large"},
      {ParseError::UnsupportedTransferEncoding,
       "HTTP/1.1 501 Not Implemented" + common + "Unsupported transfer encoding"},
      {ParseError::VersionNotSupported, "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" +
                                            common + "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const auto& [error, reply] : cases) EXPECT_EQ(parseErrorReply(error), reply) << static_cast<int>(error);
}

// ---------------------------------------------------------------------------
// Errors are reported once the offending line is complete, without waiting for
// the end of the header block.

struct Early {
  std::string name;
  std::string bytes;  // ends with the line that holds the fault
  ParseError error;
};

std::vector<Early> earlyCases() {
  using E = ParseError;
  return {
      {"bad_request_line", "G@T / HTTP/1.1\r\n", E::BadRequest},
      {"version_not_supported", "GET / HTTP/3.0\r\n", E::VersionNotSupported},
      {"bad_target", "GET /%zz HTTP/1.1\n", E::BadRequest},
      {"bad_long_target", "GET /" + std::string(5000, 'p') + "%zz HTTP/1.1\r\n", E::BadRequest},
      {"bad_field_line", "GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n", E::BadRequest},
      {"folded_first_field", "GET / HTTP/1.1\r\n\tX: y\r\n", E::BadRequest},
      {"field_501", "GET / HTTP/1.1\r\n" + manyFields(501), E::HeaderTooLarge},
  };
}

TEST(RequestParser, ErrorsReportedAtTheLineThatHoldsThem) {
  for (const Early& c : earlyCases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = parseWhole(c.bytes);
    ASSERT_EQ(whole.status, Status::Error);
    EXPECT_EQ(whole.error, c.error);
    // One byte less and the line is not yet complete.
    std::string shorter = c.bytes.substr(0, c.bytes.size() - 1);
    EXPECT_EQ(parseWhole(shorter).status, Status::NeedMore);
  }
}

TEST(RequestParser, WaitsForTheEndOfTheHeaderBlock) {
  for (std::string bytes : {"", "GET", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: a\r\n",
                            "GET / HTTP/1.1\r\nHost: a\r\n\r"}) {
    EXPECT_EQ(parseWhole(bytes).status, Status::NeedMore) << bytes;
  }
  // After POST, stray CR/LF bytes could be followed by more of them.
  for (std::string bytes : {"", "\r", "\r\n", "\r\n\r"}) {
    EXPECT_EQ(parseWhole(bytes, true).status, Status::NeedMore) << bytes.size();
  }
}

// ---------------------------------------------------------------------------
// The size limit of the header block.

TEST(RequestParser, HeaderBlockSizeLimit) {
  const size_t limit = RequestParser::kMaxHeaderBytes;
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: ";
  auto blockOfSize = [&](size_t total) {
    std::string s = start;
    s.append(total - start.size() - 4, 'v');
    s += "\r\n\r\n";
    return s;
  };

  std::string exact = blockOfSize(limit);
  Outcome o = parseWhole(exact);
  ASSERT_EQ(o.status, Status::Complete);
  EXPECT_EQ(o.consumed, limit);
  EXPECT_EQ(o.req.header.value("X-Big").size(), limit - start.size() - 4);

  // Bytes after a block that ends at the limit are no concern of the parser.
  o = parseWhole(exact + "BODY");
  ASSERT_EQ(o.status, Status::Complete);
  EXPECT_EQ(o.consumed, limit);

  o = parseWhole(blockOfSize(limit + 1));
  ASSERT_EQ(o.status, Status::Error);
  EXPECT_EQ(o.error, ParseError::HeaderTooLarge);

  // Refused as soon as the limit is buffered, before any end of block, and
  // not one byte earlier.
  std::string endless = start + std::string(limit + 8192, 'v');
  EXPECT_EQ(parseWhole(std::string_view(endless).substr(0, limit - 1)).status, Status::NeedMore);
  o = parseWhole(std::string_view(endless).substr(0, limit));
  ASSERT_EQ(o.status, Status::Error);
  EXPECT_EQ(o.error, ParseError::HeaderTooLarge);

  // The same in growing pieces: the parser keeps its place between calls.
  const size_t step = 4000;
  std::vector<size_t> cuts;
  for (size_t n = step; n < endless.size(); n += step) cuts.push_back(n);
  cuts.push_back(endless.size());
  o = feed(endless, false, cuts);
  ASSERT_EQ(o.status, Status::Error);
  EXPECT_EQ(o.error, ParseError::HeaderTooLarge);
  EXPECT_EQ(o.completedAt, (limit + step - 1) / step * step);
}

// ---------------------------------------------------------------------------
// Grind: every case, split at every byte offset and fed byte by byte, gives
// the same outcome as in one piece.

void grind(std::string_view bytes, bool afterPost) {
  Outcome whole = parseWhole(bytes, afterPost);
  ASSERT_NE(whole.status, Status::NeedMore);
  // Long inputs (the field-count cases) are split at a stride that still
  // meets every position within their repeated lines, and at every offset of
  // their last lines, where the count runs out.
  const size_t stride = bytes.size() > 2048 ? 13 : 1;
  for (size_t split = 0; split < bytes.size(); split += split + 64 >= bytes.size() ? 1 : stride) {
    SCOPED_TRACE("split at " + std::to_string(split));
    expectSameOutcome(whole, feed(bytes, afterPost, {split, bytes.size()}));
    if (::testing::Test::HasFailure()) return;
  }
  std::vector<size_t> each;
  for (size_t n = 0; n <= bytes.size(); ++n) each.push_back(n);
  SCOPED_TRACE("byte by byte");
  Outcome byByte = feed(bytes, afterPost, each);
  expectSameOutcome(whole, byByte);
  // A request is complete exactly when the empty line that ends its block
  // has arrived, not earlier and not later.
  if (whole.status == Status::Complete) {
    EXPECT_EQ(byByte.completedAt, whole.consumed);
  }
}

TEST(RequestParser, GrindAcceptedCases) {
  for (const Accepted& c : acceptedCases()) {
    SCOPED_TRACE(c.name);
    grind(c.bytes, c.afterPost);
  }
}

TEST(RequestParser, GrindRejectedCases) {
  for (const Rejected& c : rejectedCases()) {
    SCOPED_TRACE(c.name);
    grind(c.bytes, c.afterPost);
  }
  for (const Early& c : earlyCases()) {
    SCOPED_TRACE(c.name);
    grind(c.bytes, false);
  }
}

// Bytes the allocator has handed out and not taken back: in its arenas and
// in mappings of their own.
size_t bytesInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A parsed request keeps every byte it was sent once, wherever the bytes
// were: a reply that waits for its client holds the request that long, and a
// second copy of a 1 MiB query doubles what each such client costs.
TEST(RequestParserMemory, TheRequestHoldsItsBytesOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes have allocators of their own";
#endif
  constexpr size_t kSize = 1000000;
  const std::string tail = " HTTP/1.1\r\nHost: a\r\n\r\n";
  auto withQuery = [&](std::string front) {
    front += "?q=";
    front.append(kSize - front.size() - tail.size(), 'v');
    return front + tail;
  };
  std::string fields = "GET /app/big.bin HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; fields.size() + 2000 < kSize; ++i) {
    std::string line = "X-Pad-" + std::to_string(i) + ": ";
    line.append(2000 - line.size() - 2, static_cast<char>('a' + i % 26));
    fields += line + "\r\n";
  }
  fields += "\r\n";
  std::string oneField = "GET /app/big.bin HTTP/1.1\r\nHost: a\r\nX-Long: ";
  oneField.append(kSize - oneField.size() - 4, 'w');
  oneField += "\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a query", withQuery("GET /app/big.bin")},
      {"a query with an escaped path", withQuery("GET /app/b%69g.bin")},
      {"a query in an absolute target", withQuery("GET http://example.com/app/big.bin")},
      {"field lines", fields},
      {"one field line", oneField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = bytesInUse();
    // The parser and the request as a connection has them while the reply
    // is sent.
    RequestParser parser;
    parser.reset();
    Request req;
    ASSERT_EQ(parser.parse(c.bytes, req), Status::Complete);
    const size_t held = bytesInUse() - before;
    EXPECT_LE(static_cast<double>(held), 1.25 * static_cast<double>(c.bytes.size()))
        << held << " bytes held for a request of " << c.bytes.size();
  }
}

}  // namespace
}  // namespace tovrin
