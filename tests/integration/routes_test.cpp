// The assembled service on a loopback port: routes, counting and the request
// log as a client and an operator see them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "admin/api_config.h"
#include "route/router.h"
#include "routes.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::Client;
using testing::StderrCapture;
using testing::TestServer;

// A whole service for one test: a temporary site that holds just index.html, the routes over it
// and a running server. Each instance has its own directory and hit counter, so counts start
// afresh in each test.
class Service {
 public:
  Service() {
    char tmpl[] = "/tmp/tovrin-site-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::ofstream(root_ + "/index.html") << "<p>hello</p>\n";
    // Routes are registered before the server starts, so its threads find the router complete. The
    // tests later read the hit counter through the same cfg_.
    registerRoutes(mux_, cfg_, root_ + "/");
    server_ = std::make_unique<TestServer>(mux_, 4);
  }
  ~Service() {
    // The server must stop first: members are destroyed only after this body, so without the reset
    // the directory would vanish under a server still running.
    server_.reset();
    std::filesystem::remove_all(root_);
  }
  uint16_t port() const { return server_->port(); }
  apiConfig& cfg() { return cfg_; }

  // Opens a new connection for each call. A reply to HEAD has no body whatever its header says, so
  // the reader is told not to wait for one.
  std::string get(const std::string& request) {
    Client c(port());
    c.send(request);
    return c.readResponse(request.rfind("HEAD", 0) == 0);
  }

 private:
  std::string root_;
  apiConfig cfg_;
  Router mux_;
  std::unique_ptr<TestServer> server_;
};

// The words on both sides of the number make the match exact: a page that says 400 does not
// contain the text for 40.
std::string metricsBody(int n) {
  return "<html><body><h1>Welcome, Tovrin Admin</h1><p>Tovrin has been visited " + std::to_string(n) +
         " times!</p></body></html>";
}

// Each client reads a reply before it sends the next request, so after the joins all 8 * 50 = 400
// requests are done. A single lost increment would fail the test.
TEST(Routes, ConcurrentSiteRequestsAreAllCounted) {
  Service svc;
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      Client c(svc.port());
      for (int i = 0; i < kPerThread; ++i) {
        c.send("GET /app/ HTTP/1.1\r\nHost: x\r\n\r\n");
        c.readResponse();
      }
    });
  }
  for (auto& t : clients) t.join();
  std::string page = svc.get("GET /admin/metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(page.find(metricsBody(kThreads * kPerThread)), std::string::npos) << page;
}

TEST(Routes, WhatIsCountedAndLogged) {
  StderrCapture err;
  Service svc;
  struct Case {
    std::string request;
    std::string status;
    bool counted;
    std::string logged;  // the message after the peer, or "" for no line
  };
  std::vector<Case> cases = {
      {"GET /app/ HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", true, "GET /app/"},
      {"HEAD /app/ HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", true, "HEAD /app/"},
      {"POST /app/?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "200 OK", true, "POST /app/?a=1"},
      {"GET /app/missing HTTP/1.1\r\nHost: x\r\n\r\n", "404 Not Found", true, "GET /app/missing"},
      {"GET /app HTTP/1.1\r\nHost: x\r\n\r\n", "307 Temporary Redirect", false, ""},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "404 Not Found", false, ""},
      {"POST /api/healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed", false, ""},
      {"GET /api/healthz? HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", false, "GET /api/healthz?"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "200 OK", false, ""},
      {"GET /admin/reset HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed", false, ""},
  };
  // The counter is never reset between cases, so their order matters: it reaches 4 after the first
  // four and must stay there.
  int expectedCount = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The captured text grows over all cases; its length before the request marks where this
    // request's own output begins.
    std::string before = err.text();
    std::string resp = svc.get(c.request);
    EXPECT_EQ(resp.find("HTTP/1.1 " + c.status), 0u) << resp;
    expectedCount += c.counted ? 1 : 0;
    EXPECT_EQ(svc.cfg().fileserverHits.load(), expectedCount);
    std::string added = err.text().substr(before.size());
    if (c.logged.empty()) {
      EXPECT_EQ(added, "");
    } else {
      // The inner replace escapes the path's special characters: in "/app/?a=1" a bare "?" would
      // make the slash optional. The match covers all the added text, so a second line fails too.
      EXPECT_TRUE(
          std::regex_match(added, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1:\d+ )" +
                                             std::regex_replace(c.logged, std::regex(R"([?.*+/])"), R"(\$&)") + "\n")))
          << added;
    }
  }
}

TEST(Routes, Http2PrefaceIsRefusedAndClosed) {
  Service svc;
  Client c(svc.port());
  // The blank line after the first line already ends a header block, so the rest of the preface
  // must not draw a second reply.
  c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::string resp = c.readUntilClose();
  EXPECT_EQ(resp.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"), 0u) << resp;
  EXPECT_NE(resp.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << resp;
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace tovrin
