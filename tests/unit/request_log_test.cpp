#include "route/request_log.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "admin/api_config.h"
#include "http/response.h"
#include "io/socket_address.h"
#include "route/request_cycle.h"
#include "route/service.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

// The message of a request's line, as the log point hands it on.
std::string requestLogMessage(const Request& r) {
  std::string message;
  withRequestLogMessage(r, [&](std::string_view m) { message = m; });
  return message;
}

using testing::parsedRequest;

const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string peer4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, ip, &a.sin_addr), 1) << ip;
  return peerAddressText(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::string peer6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, ip, &a.sin6_addr), 1) << ip;
  return peerAddressText(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

TEST(RequestLog, PeerAddressText) {
  unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  struct Case {
    std::string actual, expected;
  };
  const std::vector<Case> cases = {
      {peer4("192.0.2.7", 51234), "192.0.2.7:51234"},
      {peer4("0.0.0.0", 0), "0.0.0.0:0"},
      {peer4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {peer6("::ffff:192.0.2.7", 51234), "192.0.2.7:51234"},
      {peer6("2001:db8::1", 40000), "[2001:db8::1]:40000"},
      {peer6("::1", 8080), "[::1]:8080"},
      {peer6("::", 1), "[::]:1"},
      {peer6("2001:DB8:0:0:1:0:0:1", 1), "[2001:db8::1:0:0:1]:1"},
      {peer6("2001:db8:0:1:1:1:1:1", 1), "[2001:db8:0:1:1:1:1:1]:1"},
      {peer6("1:0:0:2:0:0:0:3", 1), "[1:0:0:2::3]:1"},
      {peer6("1::", 1), "[1::]:1"},
      {peer6("::1.2.3.4", 1), "[::102:304]:1"},
      {peer6("fe80::1", 40000, loopback), "[fe80::1%lo]:40000"},
      {peer6("fe80::1", 40000, 4000000000u), "[fe80::1%4000000000]:40000"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);

  sockaddr_in short4{};
  short4.sin_family = AF_INET;
  EXPECT_EQ(peerAddressText(reinterpret_cast<const sockaddr*>(&short4), sizeof short4 - 1), "");
  sockaddr_in6 short6{};
  short6.sin6_family = AF_INET6;
  EXPECT_EQ(peerAddressText(reinterpret_cast<const sockaddr*>(&short6), sizeof(sockaddr_in)), "");
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_EQ(peerAddressText(&unix, sizeof unix), "");
}

TEST(RequestLog, MessageFromPeerMethodAndTarget) {
  struct Case {
    std::string peer, method, target, expected;
  };
  const std::string v4 = peer4("192.0.2.7", 51234);
  const std::string v6 = peer6("2001:db8::1", 40000);
  const std::vector<Case> cases = {
      {v4, "GET", "/app/", "192.0.2.7:51234 GET /app/"},
      {v4, "GET", "/app/index.html?v=2", "192.0.2.7:51234 GET /app/index.html?v=2"},
      {v4, "GET", "/app/?", "192.0.2.7:51234 GET /app/?"},
      {v4, "GET", "/app/?a?b=%zz", "192.0.2.7:51234 GET /app/?a?b=%zz"},
      {v4, "GET", "/app/a%20b.txt", "192.0.2.7:51234 GET /app/a%20b.txt"},
      {v4, "GET", "/app/%7e/%2F", "192.0.2.7:51234 GET /app/%7e/%2F"},
      {v4, "GET", "/app/\xc3\xa9\x80", "192.0.2.7:51234 GET /app/%C3%A9%80"},
      {v4, "GET", "/app/a\"b?\xff", "192.0.2.7:51234 GET /app/a%22b?\xff"},
      {v4, "HEAD", "/api/healthz", "192.0.2.7:51234 HEAD /api/healthz"},
      {v4, "POST", "/admin/reset", "192.0.2.7:51234 POST /admin/reset"},
      {v4, "dElEtE", "/app/x", "192.0.2.7:51234 dElEtE /app/x"},
      {v6, "GET", "/app/", "[2001:db8::1]:40000 GET /app/"},
      {v4, "GET", "HTTP://user:secret@Example.COM:8080/app/x?y", "192.0.2.7:51234 GET http://Example.COM:8080/app/x?y"},
      {v4, "GET", "http://example.com/api/health%7A", "192.0.2.7:51234 GET http://example.com/api/health%7A"},
      {v4, "GET", "http://example.com?", "192.0.2.7:51234 GET http://example.com?"},
      {v4, "GET", "/app/" + std::string(3000, 'a'), "192.0.2.7:51234 GET /app/" + std::string(3000, 'a')},
      {v4, "GET", "/app/" + std::string(3000, 'a') + "%20?" + std::string(2000, 'q'),
       "192.0.2.7:51234 GET /app/" + std::string(3000, 'a') + "%20?" + std::string(2000, 'q')},
  };
  size_t plain = 0;
  for (const Case& c : cases) {
    Request r = parsedRequest(c.method, c.target);
    r.remoteAddr = c.peer;
    EXPECT_EQ(requestLogMessage(r), c.expected) << c.target;
    // Composed in place after the lines before it in a turn's batch: those
    // stay as they were, and the message is the same.
    std::string batch = "2026/12/18 22:34:13 earlier line\n2026/12/18 22:34:13 ";
    const std::string before = batch;
    appendRequestLogMessage(batch, r);
    EXPECT_EQ(batch, before + c.expected) << c.target;
    // The usual message, written into room made for it: the same bytes.
    if (const size_t size = plainRequestLogMessageSize(r); size != 0) {
      ++plain;
      std::string room(size + 2, '#');
      writePlainRequestLogMessage(room.data() + 1, r);
      EXPECT_EQ(room, "#" + c.expected + "#") << c.target;
    }
  }
  // The usual requests among the cases: the plain paths without a scheme.
  EXPECT_EQ(plain, 6u);
}

// Points standard error at a temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(RequestLog, WritesOneLineBeforePassingTheSameArgumentsOn) {
  Request r = parsedRequest("GET", "/app/index.html?v=2");
  r.remoteAddr = "192.0.2.7:51234";

  StderrCapture capture;
  std::string seenByNext;
  int calls = 0;
  bool statusSentBeforeNext = true;
  const Service service(middlewareLog([&](ResponseWriter& w2, Request& r2) {
    ++calls;
    statusSentBeforeNext = w2.statusSent();
    EXPECT_EQ(&r2, &r);
    seenByNext = capture.text();
    w2.writeHeader(299);  // shows below that `next` was handed the cycle's own writer
  }));
  RequestCycle cycle(r, service);
  cycle.runAtOnce(kDate);

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cycle.reply().plan().status, 299);
  const std::string message = "192.0.2.7:51234 GET /app/index.html?v=2\n";
  // "YYYY/MM/DD hh:mm:ss " in front, the message, one line feed.
  ASSERT_EQ(seenByNext.size(), 20 + message.size()) << seenByNext;
  EXPECT_EQ(seenByNext.substr(20), message);
  EXPECT_EQ(capture.text(), seenByNext) << "nothing more after next";
  EXPECT_FALSE(statusSentBeforeNext);
}

// Only the request log makes a logged chain, a logged chain is no handler, and
// the counting step takes a logged chain only: a wrapper that would run work
// after the request is served from outside the log point cannot be built.
static_assert(!std::is_constructible_v<LoggedChain, Handler>);
static_assert(!std::is_convertible_v<LoggedChain, Handler>);
static_assert(!std::is_invocable_v<LoggedChain&, ResponseWriter&, Request&>);
static_assert(!std::is_invocable_v<decltype(middlewareLog), LoggedChain>);
static_assert(!std::is_invocable_v<decltype(&apiConfig::middlewareMetricsInc), apiConfig&, Handler>);
static_assert(std::is_invocable_r_v<LoggedChain, decltype(&apiConfig::middlewareMetricsInc), apiConfig&, LoggedChain>);

TEST(RequestLog, StepsBeforeTheLogPointRunFirstOutermostFirst) {
  std::string order;
  const LoggedChain logged = middlewareLog([&](ResponseWriter&, Request&) {
                               order += "handler;";
                             }).withStepBefore([&](const Request&) {
                                 order += "inner;";
                               }).withStepBefore([&](const Request&) { order += "outer;"; });
  const Chain& chain = logged.chain();
  EXPECT_TRUE(chain.logged);
  Request r = parsedRequest("GET", "/x");
  StderrCapture capture;
  chain.runBefore(r);
  EXPECT_EQ(order, "outer;inner;");
  EXPECT_EQ(capture.text(), "") << "the steps write no line";
  const Service service(logged);
  RequestCycle cycle(r, service);
  cycle.runAtOnce(kDate);
  EXPECT_EQ(order, "outer;inner;outer;inner;handler;");
  EXPECT_NE(capture.text().find(" GET /x\n"), std::string::npos);
}

TEST(RequestLog, RefusesToWrapNothing) { EXPECT_THROW(middlewareLog(Handler()), std::invalid_argument); }

}  // namespace
}  // namespace tovrin
