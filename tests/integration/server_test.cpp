// The server on a loopback port, spoken to in raw bytes: reading, framing and
// the keep/close rules as a client sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "http/request.h"
#include "http/response.h"
#include "route/request_log.h"
#include "support/descriptors.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::Client;
using testing::StderrCapture;
using testing::TestServer;

const std::string kCommon = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// A handler that answers by path: "/big" 2049 bytes, "/throw" fails, "/hold"
// keeps its event loop busy for 400 ms, "/hold-long" for 3 s, else "OK".
void testHandler(ResponseWriter& w, Request& r) {
  if (r.url.path == "/throw") throw std::runtime_error("boom");
  if (r.url.path == "/hold") std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (r.url.path == "/hold-long") std::this_thread::sleep_for(std::chrono::seconds(3));
  w.header().set("Content-Type", "text/plain");
  if (r.url.path == "/big") {
    w.write(std::string(2049, 'b'));
    return;
  }
  w.write("OK:" + r.url.path);
}

// An unlinked temporary file that holds `content`, for a handler to send.
std::shared_ptr<const UniqueFd> temporaryFile(const std::string& content) {
  char path[] = "/tmp/tovrin-file-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  auto file = std::make_shared<const UniqueFd>(fd);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("short write of a temporary file");
  return file;
}

// Cuts the Date line out, which changes every second.
std::string withoutDate(std::string s) {
  size_t d = s.find("\r\nDate: ");
  if (d != std::string::npos) s.erase(d, 2 + 6 + 29);
  return s;
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(testHandler);
  Client c(server.port());
  c.send(
      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(withoutDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nOK:/one");
  EXPECT_EQ(withoutDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\nOK:/two");
  EXPECT_EQ(withoutDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nOK:/three");
  // A request split over many small sends is still one request.
  for (char ch : std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")) c.send(std::string(1, ch));
  EXPECT_EQ(withoutDate(c.readResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nOK:/slow");
}

TEST(Server, KeepAliveRules) {
  TestServer server(testHandler);
  struct Case {
    const char* request;
    bool closes;
    const char* connectionField;  // expected "Connection" line, or "" for none
  };
  std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "Connection: close\r\n"},
      {"GET /a HTTP/1.0\r\n\r\n", true, ""},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "Connection: keep-alive\r\n"},
      {"GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, ""},
      {"GET /a HTTP/1.2\r\nHost: x\r\n\r\n", false, ""},
      // Framed both ways: what follows the chunks is never read as a request.
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       true, "Connection: close\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    Client c(server.port());
    c.send(k.request);
    std::string resp = k.closes ? c.readUntilClose() : c.readResponse();
    EXPECT_NE(resp.find("200 OK"), std::string::npos);
    EXPECT_EQ(resp.find("HTTP/1.", 1), std::string::npos) << "more than one reply";
    if (*k.connectionField) EXPECT_NE(resp.find(k.connectionField), std::string::npos);
    else
      EXPECT_EQ(resp.find("Connection:"), std::string::npos);
    if (k.closes) {
      EXPECT_TRUE(c.closed());
    } else {
      // Still open: a second request is served.
      c.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.readResponse().find("OK:/again"), std::string::npos);
    }
  }
}

TEST(Server, OwnRepliesForBadRequestsThenClose) {
  TestServer server(testHandler);
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 499; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  std::string fine = many + "\r\n";
  std::string tooMany = many + "X-Last: v\r\n\r\n";
  std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1052672, 'a') + "\r\n\r\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  std::vector<Case> cases = {
      {tooMany, "HTTP/1.1 431 Request Header Fields Too Large" + kCommon + "431 Request Header Fields Too Large"},
      {huge, "HTTP/1.1 431 Request Header Fields Too Large" + kCommon + "431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kCommon + "Unsupported transfer encoding"},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" +
                                                kCommon +
                                                "505 HTTP Version Not Supported: unsupported protocol version"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header" + kCommon +
                                     "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + kCommon + "400 Bad Request: malformed Host header"},
      {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request" + kCommon + "400 Bad Request"},
      {"GET / HTTP/12.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request" + kCommon + "400 Bad Request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    Client c(server.port());
    c.send(k.request);
    EXPECT_EQ(c.readUntilClose(), k.reply);
    EXPECT_TRUE(c.closed());
  }
  Client ok(server.port());
  ok.send(fine);
  EXPECT_NE(ok.readResponse().find("200 OK"), std::string::npos);
}

TEST(Server, UnreadRequestBodies) {
  TestServer server(testHandler);
  {
    // 1000 bytes are read and thrown away; the connection serves on.
    Client c(server.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z') +
           "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = c.readResponse();
    EXPECT_NE(first.find("OK:/a"), std::string::npos);
    EXPECT_EQ(first.find("Connection"), std::string::npos);
    EXPECT_NE(c.readResponse().find("OK:/next"), std::string::npos);
  }
  {
    // A chunked body is thrown away too, and the CR LF after a POST is skipped.
    Client c(server.port());
    c.send(
        "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n\r\n"
        "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readResponse().find("OK:/a"), std::string::npos);
    EXPECT_NE(c.readResponse().find("OK:/next"), std::string::npos);
  }
  {
    // 300000 bytes are too many: the reply says close, and the connection ends.
    Client c(server.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'z'));
    std::string resp = c.readUntilClose();
    EXPECT_NE(resp.find("OK:/a"), std::string::npos);
    EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.closed());
  }
}

// A chunked body of 300000 bytes that the handler leaves unread: 30 chunks of
// 10000 bytes (i mod 251). Reading past 262144 of them ends the connection
// with "Connection: close", however the bytes arrive: in one piece (the whole
// rest may already be buffered when the server reads it) or chunk by chunk.
TEST(Server, LargeUnreadChunkedBodyEndsItsConnectionHoweverItArrives) {
  TestServer server(testHandler);
  std::vector<std::string> pieces = {"POST /admin/reset HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"};
  size_t offset = 0;
  for (int i = 0; i < 30; ++i) {
    std::string chunk = "2710\r\n";
    for (int j = 0; j < 10000; ++j) chunk.push_back(static_cast<char>(offset++ % 251));
    pieces.push_back(chunk + "\r\n");
  }
  pieces.push_back("0\r\n\r\n");
  std::string whole;
  for (const std::string& p : pieces) whole += p;

  for (bool inPieces : {false, true}) {
    SCOPED_TRACE(inPieces ? "chunk by chunk" : "in one piece");
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Client c(server.port());
      if (inPieces) {
        for (const std::string& p : pieces) {
          c.send(p);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      } else {
        c.send(whole);
      }
      std::string resp = c.readUntilClose(2000);
      EXPECT_NE(resp.find("OK:/admin/reset"), std::string::npos);
      EXPECT_NE(resp.find("\r\nConnection: close\r\n"), std::string::npos) << resp.substr(0, 200);
      EXPECT_TRUE(c.closed());
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Server, LongBodiesAreChunkedOrCloseDelimited) {
  TestServer server(testHandler);
  {
    Client c(server.port());
    c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readResponse()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                  std::string(2049, 'b') + "\r\n0\r\n\r\n");
  }
  {
    Client c(server.port());
    c.send("GET /big HTTP/1.0\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readUntilClose()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(2049, 'b'));
    EXPECT_TRUE(c.closed());
  }
}

TEST(Server, ServerAnswersOptionsAsteriskAndRefusedExpect) {
  TestServer server(testHandler);
  {
    Client c(server.port());
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readResponse()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_NE(c.readResponse().find("OK:/after"), std::string::npos);
  }
  {
    Client c(server.port());
    c.send("GET /a HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
    EXPECT_EQ(withoutDate(c.readUntilClose()),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.closed());
  }
}

TEST(Server, FailedHandlerCostsOnlyItsConnection) {
  StderrCapture err;
  TestServer server(testHandler);
  Client bystander(server.port());
  bystander.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(bystander.readResponse().find("OK:/first"), std::string::npos);

  Client c(server.port());
  c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.readUntilClose(), "");
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(
      testing::eventually([&] { return err.text().find("http: panic serving 127.0.0.1:") != std::string::npos; }));
  EXPECT_NE(err.text().find(": boom\n"), std::string::npos);

  bystander.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(bystander.readResponse().find("OK:/second"), std::string::npos);
}

// The request log hands the rest of the chain to the server, which serves the
// request once the lines of the loop's turn are written: every handler must
// find its own line already in the log, also when many requests arrive in one
// turn (pipelined, on several connections at once), and a handler that fails
// after the hand-off costs only its connection. More clients than a turn
// takes sockets: those left ready wait in the kernel's list for a later turn.
TEST(Server, RequestLineIsInTheLogBeforeItsRequestIsServed) {
  StderrCapture err;
  TestServer server(middlewareLog([&err](ResponseWriter& w, Request& r) {
    if (r.target == "/throw") throw std::runtime_error("late boom");
    std::string line = " GET " + r.target + "\n";
    w.write(err.text().find(line) != std::string::npos ? "logged" : "missing");
  }));
  constexpr int kClients = 48, kPipelined = 30;
  std::vector<std::thread> clients;
  std::atomic<int> logged{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(server.port());
      std::string burst;
      for (int i = 0; i < kPipelined; ++i)
        burst += "GET /c" + std::to_string(c) + "/r" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      client.send(burst);
      for (int i = 0; i < kPipelined; ++i) {
        std::string resp = client.readResponse();
        if (resp.size() >= 6 && resp.compare(resp.size() - 6, 6, "logged") == 0) ++logged;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(logged.load(), kClients * kPipelined);
  // One line per request, whole, and each connection's lines in its order.
  std::string text = err.text();
  for (int c = 0; c < kClients; ++c) {
    size_t at = 0;
    for (int i = 0; i < kPipelined; ++i) {
      size_t next = text.find(" GET /c" + std::to_string(c) + "/r" + std::to_string(i) + "\n", at);
      ASSERT_NE(next, std::string::npos) << c << " " << i;
      at = next;
    }
  }

  Client bystander(server.port());
  Client failing(server.port());
  failing.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(failing.readUntilClose(), "");
  EXPECT_TRUE(failing.closed());
  EXPECT_TRUE(testing::eventually([&] { return err.text().find(": late boom\n") != std::string::npos; }));
  text = err.text();
  EXPECT_LT(text.find(" GET /throw\n"), text.find("http: panic serving 127.0.0.1:"));
  bystander.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(bystander.readResponse().find("logged"), std::string::npos);
}

// Every loop accepts from the one listening socket: while one loop is held
// by a long piece of work, the clients that come meanwhile are taken and
// answered by the others instead of waiting behind it.
TEST(Server, BusyLoopTakesNoNewClients) {
  TestServer server(testHandler, 2);
  Client busy(server.port());
  busy.send("GET /hold-long HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its loop is held from here
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    Client c(server.port());
    c.send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(c.readResponse().find("OK:/n"), std::string::npos) << i;
  }
  // The held loop lets go after 3 s; each client above took a few ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_NE(busy.readResponse().find("OK:/hold-long"), std::string::npos);
}

// A server that stops closes every connection, whichever loop holds it.
TEST(Server, StoppedServerClosesEveryConnection) {
  std::vector<std::unique_ptr<Client>> clients;
  {
    TestServer server(testHandler, 4);
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      clients.back()->send("GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(clients.back()->readResponse().find("OK:/n"), std::string::npos) << i;
    }
    // One more, accepted but with nothing read yet.
    clients.push_back(std::make_unique<Client>(server.port()));
  }
  for (auto& c : clients) {
    c->readUntilClose(2000);
    EXPECT_TRUE(c->closed());
  }
}

TEST(Server, HostileInputLeaksNoDescriptors) {
  TestServer server(testHandler);
  for (int loop = 0; loop < 2; ++loop) {
    // Warm up both event loops (connections go round-robin) so that their own
    // descriptors exist before counting.
    Client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readResponse();
  }
  const int before = testing::openDescriptorCount();
  const std::vector<std::string> inputs = {
      std::string("\x00\x01\x02\xff", 4),
      "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"};
  for (int round = 0; round < 20; ++round) {
    for (const std::string& in : inputs) {
      Client c(server.port());
      c.send(in);
      ::shutdown(c.fd(), SHUT_WR);
      c.readUntilClose(2000);
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return testing::openDescriptorCount() <= before; }))
      << testing::openDescriptorCount() << " > " << before;
  Client c(server.port());
  c.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readResponse().find("OK:/still"), std::string::npos);
}

// The client's end of stream and the end of the 500 ms lingering close become
// ready in the same turn of the event loop: a handler holds the loop's only
// thread across both. The connection must then go without its linger timer
// still pointing into it (under AddressSanitizer: no use after free).
TEST(Server, LingeringCloseEndedByClientAsItsTimerExpires) {
  TestServer server(testHandler, 1);
  Client lingering(server.port());
  lingering.send("GET / HTTP/1.1\r\nX-Big: " + std::string(1052672, 'a'));
  // The reply is followed by the server's half-close: the linger has begun.
  EXPECT_NE(lingering.readUntilClose().find("431 Request Header Fields Too Large"), std::string::npos);
  EXPECT_TRUE(lingering.closed());

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client busy(server.port());
  busy.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");  // the loop is held from here ...
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::shutdown(lingering.fd(), SHUT_WR);  // ... across this end of stream and the timer's expiry
  EXPECT_NE(busy.readResponse().find("OK:/hold"), std::string::npos);

  busy.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(busy.readResponse().find("OK:/after"), std::string::npos);
}

// A file body far larger than what a socket holds unsent leaves in many
// pieces, each after the socket has drained; a client that starts reading
// late gets every byte in order, from a range that starts inside the file,
// and the loop serves another connection in the meantime.
TEST(Server, LargeFileBodyLeavesInPiecesWhileOthersAreServed) {
  constexpr int64_t kSize = 6 << 20, kOffset = 12345;
  std::string content(static_cast<size_t>(kSize), '\0');
  for (int64_t i = 0; i < kSize; ++i) content[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  auto file = temporaryFile(content);
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.url.path != "/file") return testHandler(w, r);
        w.header().set("Content-Type", "application/octet-stream");
        w.header().set("Content-Length", std::to_string(kSize - kOffset));
        w.writeFile(file, kOffset, kSize - kOffset);
      },
      1);
  Client reader(server.port());
  reader.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client other(server.port());
  other.send("GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.readResponse().find("OK:/meanwhile"), std::string::npos);
  std::string resp = reader.readResponse(false, 10000);
  size_t body = resp.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(resp.size() - body - 4, static_cast<size_t>(kSize - kOffset));
  EXPECT_TRUE(resp.compare(body + 4, std::string::npos, content, static_cast<size_t>(kOffset)) == 0);
  reader.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(reader.readResponse().find("OK:/after"), std::string::npos);
}

// Many clients at once that go away in every way a reply can be cut short:
// reset after part of a large file, closed without reading anything, a
// pipeline of replies left unread, half a request, a failing handler. Each
// costs only its own connection: the well-behaved clients among them get
// exact replies, and afterwards every descriptor is back and the server
// serves on.
TEST(Server, ClientsThatVanishMidReplyCostOnlyTheirConnections) {
  StderrCapture err;  // the failing handlers' lines
  constexpr int64_t kSize = 2 << 20;
  std::string content(static_cast<size_t>(kSize), '\0');
  for (int64_t i = 0; i < kSize; ++i) content[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  auto file = temporaryFile(content);
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.url.path != "/file") return testHandler(w, r);
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(kSize));
    w.writeFile(file, 0, kSize);
  });
  for (int loop = 0; loop < 2; ++loop) {
    Client c(server.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readResponse();
  }
  const int before = testing::openDescriptorCount();

  auto resetOnClose = [](Client& c) {
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
  std::string pipeline;
  for (int i = 0; i < 64; ++i) pipeline += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<int> exact{0}, wellBehaved{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        Client c(server.port());
        switch ((t + i) % 6) {
          case 0:  // reset after the first part of a large file
            c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
            c.readExactly(100000, 3000);
            resetOnClose(c);
            break;
          case 1:  // gone before reading a byte
            c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
          case 2:  // replies piling up unread, then a reset
            c.send(pipeline);
            resetOnClose(c);
            break;
          case 3:  // half a request
            c.send("GET /half HTTP/1.1\r\nHo");
            resetOnClose(c);
            break;
          case 4:  // a failing handler
            c.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
            c.readUntilClose(3000);
            break;
          default: {  // a whole file, read to the end
            ++wellBehaved;
            c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string resp = c.readResponse(false, 10000);
            size_t body = resp.find("\r\n\r\n");
            if (body != std::string::npos && resp.size() - body - 4 == content.size() &&
                resp.compare(body + 4, std::string::npos, content) == 0)
              ++exact;
          }
        }
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(exact.load(), wellBehaved.load());
  EXPECT_TRUE(testing::eventually([&] { return testing::openDescriptorCount() <= before; }, 5000))
      << testing::openDescriptorCount() << " > " << before;
  Client c(server.port());
  c.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readResponse().find("OK:/still"), std::string::npos);
}

TEST(Server, SlowClientHoldsOnlyItsOwnConnection) {
  TestServer server(testHandler, 1);
  Client slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHo");
  Client quick(server.port());
  quick.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(quick.readResponse().find("OK:/quick"), std::string::npos);
  slow.send("st: x\r\n\r\n");
  EXPECT_NE(slow.readResponse().find("OK:/slow"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
