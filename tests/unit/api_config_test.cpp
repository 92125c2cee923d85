// The visit counter, the metrics page, the reset and the loopback check.
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "admin/api_config.h"
#include "http/framing.h"
#include "http/response.h"
#include "route/request_cycle.h"
#include "route/request_log.h"
#include "support/framed.h"
#include "support/parsed_request.h"

namespace tovrin {
namespace {

using testing::flattenSegments;

// A fixed date goes into each run, so that a whole reply can be compared byte for byte, its Date
// line included.
const std::string kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Runs one request through the service in memory and returns the reply as one string, with no
// socket involved. The default peer is a loopback one, so a test that passes no peer also gets
// through a loopback check.
std::string serve(const Service& s, const std::string& method = "GET", const std::string& peer = "127.0.0.1:5000") {
  // The connection sets the peer beside what the parser fills.
  Request req = testing::parsedRequest(method, "/");
  req.remoteAddr = peer;
  RequestCycle cycle(req, s);
  return flattenSegments(cycle.runAtOnce(kDate).segments);
}

// The Content-Length is taken from the body built here, so the expected reply stays consistent for
// a count of any width, a negative one included.
std::string metricsReply(int32_t n) {
  std::string body = "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited " + std::to_string(n) +
                     " times!</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: " + kDate +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ApiConfig, MetricsPageShowsTheCountAndResetClearsIt) {
  apiConfig cfg;
  // The handlers hold the counter by reference, so it is declared before them and outlives them.
  Handler metrics = [&](ResponseWriter& w, Request& r) { cfg.handleMetrics(w, r); };
  Handler reset = [&](ResponseWriter& w, Request& r) { cfg.handleReset(w, r); };
  const Service site = cfg.middlewareMetricsInc(middlewareLog([](ResponseWriter& w, Request&) { w.write("site"); }));

  EXPECT_EQ(serve(metrics), metricsReply(0));
  // The length behind the blank line is pinned as a literal, since metricsReply derives its own:
  // 94 bytes of markup and one digit make 95.
  EXPECT_EQ(metricsReply(0).size() - metricsReply(0).find("\r\n\r\n") - 4, 95u);
  // Each method counts once, HEAD and POST as well as GET, which gives 3.
  for (const char* m : {"GET", "HEAD", "POST"}) serve(site, m);
  EXPECT_EQ(serve(metrics), metricsReply(3));
  EXPECT_EQ(serve(metrics), metricsReply(3)) << "the page itself is not counted";
  // HEAD: the same headers and no body.
  std::string head = serve(metrics, "HEAD");
  // The prefix ends after the blank line, so the HEAD reply must still announce the Content-Length
  // of the body it leaves out.
  EXPECT_EQ(head, metricsReply(3).substr(0, metricsReply(3).find("\r\n\r\n") + 4));

  EXPECT_EQ(serve(reset, "POST"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + kDate +
                                      "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(cfg.fileserverHits.load(), 0);
  EXPECT_EQ(serve(metrics), metricsReply(0));
}

TEST(ApiConfig, CounterWrapsInTwosComplement) {
  apiConfig cfg;
  // One below the wrap: a single request takes 2147483647 to -2147483648.
  cfg.fileserverHits.store(std::numeric_limits<int32_t>::max());
  const Service site = cfg.middlewareMetricsInc(middlewareLog([](ResponseWriter&, Request&) {}));
  serve(site);
  EXPECT_EQ(cfg.fileserverHits.load(), std::numeric_limits<int32_t>::min());
  std::string page = serve([&](ResponseWriter& w, Request& r) { cfg.handleMetrics(w, r); });
  EXPECT_EQ(page, metricsReply(std::numeric_limits<int32_t>::min()));
  // The smallest count has 11 characters with its sign, so the body is 94 + 11 = 105 bytes.
  EXPECT_NE(page.find("Content-Length: 105\r\n"), std::string::npos);
}

// Every event loop counts on a stripe of its own: the count is exact across
// threads, wraps across stripes as one counter does, and a reset clears what
// every thread counted.
TEST(ApiConfig, CountFromManyThreads) {
  apiConfig cfg;
  const Service site = cfg.middlewareMetricsInc(middlewareLog([](ResponseWriter&, Request&) {}));
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) cfg.fileserverHits.add(1);
    });
  // Joining first makes sure that all 160000 additions are done before the count is read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cfg.fileserverHits.load(), kThreads * kEach);

  cfg.fileserverHits.store(std::numeric_limits<int32_t>::max());
  std::thread([&] { serve(site); }).join();
  EXPECT_EQ(cfg.fileserverHits.load(), std::numeric_limits<int32_t>::min());

  // Three more hits from three threads take the count to -2147483645; the reset then runs on the
  // test's own thread and must clear them too.
  for (int t = 0; t < 3; ++t) std::thread([&] { serve(site); }).join();
  serve([&](ResponseWriter& w, Request& r) { cfg.handleReset(w, r); }, "POST");
  EXPECT_EQ(cfg.fileserverHits.load(), 0);
}

TEST(ApiConfig, LoopbackPeers) {
  struct Case {
    const char* peer;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:80", true},
                                         {"127.255.3.4:1", true},
                                         {"[::1]:8080", true},
                                         {"[::ffff:127.0.0.1]:5", true},
                                         {"128.0.0.1:80", false},
                                         {"10.0.0.1:80", false},
                                         {"[::2]:80", false},
                                         {"[fe80::1%lo]:80", false},
                                         {"[::ffff:10.0.0.1]:5", false},
                                         {"", false},
                                         {"[::1", false}}) {
    EXPECT_EQ(isLoopbackPeer(c.peer), c.loopback) << c.peer;
  }
}

TEST(ApiConfig, OtherPeersGetForbiddenAndTheCountStays) {
  apiConfig cfg;
  // A start other than zero lets the test tell an untouched count from a cleared one.
  cfg.fileserverHits.store(7);
  Handler reset = middlewareLoopbackOnly([&](ResponseWriter& w, Request& r) { cfg.handleReset(w, r); });
  EXPECT_EQ(serve(reset, "POST", "192.0.2.7:51234"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Date: " +
                kDate + "\r\nContent-Length: 14\r\n\r\n403 Forbidden\n");
  EXPECT_EQ(cfg.fileserverHits.load(), 7);
  // The same handler does reset for a loopback peer, so it was the address that stopped the first
  // request.
  serve(reset, "POST", "127.0.0.1:1");
  EXPECT_EQ(cfg.fileserverHits.load(), 0);
}

}  // namespace
}  // namespace tovrin
