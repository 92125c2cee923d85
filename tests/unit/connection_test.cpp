// The connection over bytes in memory: requests read in any pieces, pipelined
// and kept alive, unread bodies read and dropped or refused, parse failures,
// peers that go away, and handlers that fail, all without a socket.
#include "io/connection.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "admin/api_config.h"
#include "http/request.h"
#include "http/response.h"
#include "log/request_log.h"
#include "route/router.h"
#include "support/memory_connection.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::MemoryConnection;
using testing::MemoryLoop;

// Answers "OK:" and the path; "/big" with 2049 bytes (chunked), "/throw" fails.
void answerPath(ResponseWriter& w, Request& r) {
  if (r.url.path == "/throw") throw std::runtime_error("boom");
  w.header().set("Content-Type", "text/plain");
  if (r.url.path == "/big") {
    w.write(std::string(2049, 'b'));
    return;
  }
  w.write("OK:" + r.url.path);
}

// The replies in `sent`, each with its Date field cut out (it changes every
// second); the bodies are those of answerPath, framed by Content-Length.
std::vector<std::string> replies(const std::string& sent) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < sent.size()) {
    size_t end = sent.find("\r\n\r\n", at);
    if (end == std::string::npos) {
      out.push_back(sent.substr(at));
      break;
    }
    std::string head = sent.substr(at, end + 4 - at);
    size_t length = 0;
    if (size_t cl = head.find("\r\nContent-Length: "); cl != std::string::npos)
      length = std::stoul(head.substr(cl + 18));
    if (size_t d = head.find("\r\nDate: "); d != std::string::npos) head.erase(d, 2 + 6 + 29);
    out.push_back(head + sent.substr(end + 4, length));
    at = end + 4 + length;
  }
  return out;
}

std::string ok(const std::string& path, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(3 + path.size()) + "\r\n" +
         extra + "\r\nOK:" + path;
}

std::string get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

TEST(Connection, PipelinedRequestsInAnyPiecesAreAnsweredInOrderAndKeptAlive) {
  const std::string three = get("/one") + get("/two") + get("/three");
  const std::vector<std::string> expected = {ok("/one"), ok("/two"), ok("/three")};
  // Whole, cut at every byte into two reads, and one byte per read.
  {
    MemoryConnection c(answerPath);
    c.receive(three);
    EXPECT_EQ(replies(c.sent()), expected);
    EXPECT_FALSE(c.closed());
  }
  for (size_t cut = 1; cut < three.size(); ++cut) {
    MemoryConnection c(answerPath);
    c.receive(std::string_view(three).substr(0, cut));
    c.receive(std::string_view(three).substr(cut));
    ASSERT_EQ(replies(c.sent()), expected) << "cut at " << cut;
    EXPECT_FALSE(c.closed());
  }
  MemoryConnection c(answerPath);
  c.receiveByteByByte(three);
  EXPECT_EQ(replies(c.sent()), expected);
  // Kept alive until the client ends its side; then closed at once.
  c.receive(get("/four"));
  EXPECT_EQ(replies(c.takeSent()).back(), ok("/four"));
  c.endInput();
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.lingered());
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.sent(), "");
}

TEST(Connection, CloseFromEitherSideEndsTheConnectionAfterTheReply) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"the client asks to close", get("/a", "Connection: close\r\n") + get("/never"),
       ok("/a", "Connection: close\r\n")},
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n" + get("/never"),
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nOK:/a"},
      {"HTTP/1.0 with keep-alive stays", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nOK:/a"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryConnection c(answerPath);
    c.receive(k.request);
    EXPECT_EQ(replies(c.sent()), std::vector<std::string>{k.reply});
    const bool stays = std::string(k.name).find("stays") != std::string::npos;
    EXPECT_EQ(c.closed(), !stays);
    EXPECT_FALSE(c.lingered());
  }
}

// A body that no handler reads is read and dropped while it is small, and the
// next request on the connection is served; a large one, one that cannot be
// read, and one that nobody asked the client to send end the connection.
TEST(Connection, UnreadBodiesAreDroppedOrEndTheConnection) {
  const std::string chunked300k = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
    return s + "0\r\n\r\n";
  }();
  struct Case {
    const char* name;
    std::string bytes;
    bool endInput;          // the client ends its side after the bytes
    size_t replies;         // replies sent
    bool closed, lingered;  // what becomes of the connection
  };
  const Case cases[] = {
      {"a short body, then the next request",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get("/b"), false, 2, false, false},
      {"a chunked body, then the next request",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/b"), false, 2,
       false, false},
      {"just under the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'x') + get("/b"), false, 2,
       false, false},
      {"a length at the limit is not read", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + get("/b"),
       false, 1, true, true},
      {"chunks past the limit",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked300k + get("/b"), false, 1, true,
       true},
      // Malformed framing: what follows it is never read, and the close
      // lingers so that it cannot turn into a reset.
      {"malformed chunks", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + get("/b"), false,
       1, true, true},
      {"a chunk size of 17 digits, then more",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n" +
           std::string(400000, 'q'),
       false, 1, true, true},
      {"a chunk extension of 5000 bytes, then more",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(4998, 'e') +
           "\r\nx\r\n0\r\n\r\n" + std::string(400000, 'q'),
       false, 1, true, true},
      {"a body cut short by the client", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true, 1, true,
       false},
      {"a 100-continue body is never read",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + get("/b"), false, 1,
       true, true},
      {"OPTIONS * reads its own small body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + get("/b"), false, 2, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Whole, and in reads of 1000 bytes.
    for (size_t piece : {k.bytes.size(), size_t{1000}}) {
      MemoryConnection c(answerPath);
      for (size_t at = 0; at < k.bytes.size(); at += piece) c.receive(std::string_view(k.bytes).substr(at, piece));
      if (k.endInput) c.endInput();
      const std::vector<std::string> got = replies(c.sent());
      EXPECT_EQ(got.size(), k.replies) << c.sent().substr(0, 400);
      if (k.replies == 2) {
        EXPECT_EQ(got.back(), ok("/b"));
      }
      EXPECT_EQ(c.closed(), k.closed);
      EXPECT_EQ(c.lingered(), k.lingered);
      if (k.closed && !k.endInput) {
        EXPECT_NE(got.front().find("\r\nConnection: close\r\n"), std::string::npos);
      }
    }
  }
}

TEST(Connection, RefusedRequestsGetTheParsersReplyAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string statusLine;
    bool lingered;
  };
  const Case cases[] = {
      {"malformed request line", "GET\r\n\r\n" + get("/b"), "HTTP/1.1 400 Bad Request\r\n", false},
      {"no Host in HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n",
       false},
      {"a header block too large",
       "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(RequestParser::kMaxHeaderBytes, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MemoryConnection c(answerPath);
    c.receive(k.bytes);
    EXPECT_EQ(c.sent().substr(0, k.statusLine.size()), k.statusLine);
    EXPECT_EQ(c.sent().find("OK:"), std::string::npos);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.lingered(), k.lingered);
  }
}

// An unfinished header block that would take the budget past its limit is
// refused like one that is too large; one that fits is served.
TEST(Connection, UnfinishedHeaderBlocksCountAgainstTheBudget) {
  const std::string request = get("/a", "X-Pad: " + std::string(1000, 'p') + "\r\n");
  for (size_t budget : {size_t{499}, size_t{500}}) {
    SCOPED_TRACE(budget);
    MemoryConnection c(answerPath, "127.0.0.1:40000", budget);
    c.receive(std::string_view(request).substr(0, 500));
    c.receive(std::string_view(request).substr(500));
    const bool fits = budget >= 500;
    EXPECT_EQ(c.closed(), !fits);
    EXPECT_EQ(c.sent().rfind(fits ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 431 ", 0), 0u) << c.sent();
  }
}

TEST(Connection, APeerThatStopsTakingBytesEndsTheConnection) {
  MemoryConnection c(answerPath);
  c.failSendsAfter(10);
  c.receive(get("/big") + get("/next"));
  EXPECT_EQ(c.sent(), "HTTP/1.1 2");
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.lingered());
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.failure(), nullptr);
}

TEST(Connection, AHandlerThatFailsEndsOnlyItsRequestWithoutAReply) {
  testing::StderrCapture err;
  MemoryConnection c(answerPath);
  c.receive(get("/throw") + get("/next"));
  EXPECT_EQ(err.text().find("http: panic serving 127.0.0.1:40000: boom\n"), 20u) << err.text();
  EXPECT_EQ(c.sent(), "");
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.failure(), nullptr);
}

// The log point: a request's line is queued with the turn's lines and the
// request is served only once they are written; the work before the log
// point runs before the line is queued; requests that no logged route takes
// write no line and do not wait.
TEST(Connection, EachRequestIsServedOnlyOnceItsLineIsWritten) {
  apiConfig cfg;
  Router mux;
  std::vector<std::string> linesSeen;  // what the handler finds written when it runs
  MemoryConnection* current = nullptr;
  mux.handle("/app/", cfg.middlewareMetricsInc(middlewareLog([&](ResponseWriter& w, Request& r) {
    linesSeen.push_back(current->writtenLines().empty() ? "" : current->writtenLines().back());
    answerPath(w, r);
  })));
  MemoryConnection c(mux);
  current = &c;
  c.receive(get("/app/1") + get("/nowhere") + get("/app/2") + "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + get("/app/3"));
  // The first request is counted and its line queued; it waits for the turn's end.
  EXPECT_EQ(cfg.fileserverHits.load(), 1);
  EXPECT_EQ(c.queuedLines(), std::vector<std::string>{"127.0.0.1:40000 GET /app/1"});
  EXPECT_TRUE(c.writtenLines().empty());
  EXPECT_EQ(c.sent(), "");
  EXPECT_EQ(c.waitingForTurn(), 1u);

  c.runTurns();
  const std::vector<std::string> written = {"127.0.0.1:40000 GET /app/1", "127.0.0.1:40000 GET /app/2",
                                            "127.0.0.1:40000 GET /app/3"};
  EXPECT_EQ(c.writtenLines(), written);
  EXPECT_EQ(linesSeen, written) << "every handler finds its own line written";
  EXPECT_EQ(cfg.fileserverHits.load(), 3);
  const std::vector<std::string> got = replies(c.sent());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], ok("/app/1"));
  EXPECT_EQ(got[1].rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(got[2], ok("/app/2"));
  EXPECT_EQ(got[3], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(got[4], ok("/app/3"));
  EXPECT_FALSE(c.closed());
}

TEST(Connection, ARequestWithoutALineIsNotHeldUpByTheLog) {
  Router mux;
  mux.handle("GET /logged", middlewareLog(answerPath));
  MemoryConnection c(mux);
  c.receive(get("/nowhere"));
  EXPECT_EQ(c.waitingForTurn(), 0u);
  EXPECT_EQ(c.sent().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_TRUE(c.queuedLines().empty());
  // A logged request waits for its line, and a client that leaves meanwhile
  // gets its reply all the same before the connection closes.
  c.takeSent();
  c.receive(get("/logged"));
  c.endInput();
  EXPECT_EQ(c.sent(), "");
  c.runTurns();
  EXPECT_EQ(replies(c.sent()), std::vector<std::string>{ok("/logged")});
  EXPECT_TRUE(c.closed());
}

// A client that pipelines flat out has its requests served in order, but
// takes turns with the other connections of its loop: a request on another
// connection is answered after a few turns' worth of the flood, whether the
// flood's requests are logged, unlogged or answered by the router itself.
TEST(Connection, APipeliningClientTakesTurnsWithTheOtherConnectionsOfItsLoop) {
  Router mux;
  mux.handle("/plain/", answerPath);
  mux.handle("/logged/", middlewareLog(answerPath));
  constexpr size_t kFlood = 10000;
  for (const std::string prefix : {"/plain/", "/logged/", "/nowhere/"}) {
    SCOPED_TRACE(prefix);
    MemoryLoop loop;
    MemoryConnection flooder(loop, mux);
    MemoryConnection other(loop, mux, "127.0.0.1:40001");
    // Four requests to each read, as a pipelining client writes them.
    for (size_t i = 0; i < kFlood; i += 4) {
      std::string four;
      for (size_t j = i; j < i + 4; ++j) four += get(prefix + std::to_string(j));
      flooder.receive(four);
    }
    other.receive(get(prefix + "other"));
    int turns = 0;
    while (other.sent().empty() && loop.pending()) {
      loop.runTurn();
      ++turns;
    }
    EXPECT_EQ(replies(other.sent()).size(), 1u);
    EXPECT_LE(turns, 3);
    EXPECT_LE(replies(flooder.sent()).size(), 64u) << "the flood's replies before the other connection's";

    loop.runTurns();
    const std::vector<std::string> got = replies(flooder.sent());
    ASSERT_EQ(got.size(), kFlood);
    EXPECT_FALSE(flooder.closed());
    if (prefix == "/nowhere/") continue;
    for (size_t i = 0; i < kFlood; ++i) {
      ASSERT_EQ(got[i], ok(prefix + std::to_string(i))) << "reply " << i;
    }
  }
}

// A chunked body that is mostly framing, one data byte to each chunk line of
// 4 KiB, is read only up to the bound of its bytes on the wire, never to the
// limit of its data (a gigabyte away), and ends its connection as a body too
// large does. Reading it takes turns with the loop's other connections.
TEST(Connection, AnUnreadBodyOfMostlyFramingIsBoundedOnTheWireAndTakesTurns) {
  const std::string chunk = "1;" + std::string(4088, 'e') + "\r\nx\r\n";
  std::string piece;
  while (piece.size() + chunk.size() <= 64 * 1024) piece += chunk;
  MemoryLoop loop;
  MemoryConnection flooder(loop, answerPath);
  MemoryConnection other(loop, answerPath, "127.0.0.1:40001");
  flooder.receive("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t sent = 0; sent < 8 * 1024 * 1024; sent += piece.size()) flooder.receive(piece);
  other.receive(get("/other"));
  while (other.sent().empty() && loop.pending()) loop.runTurn();
  EXPECT_EQ(replies(other.sent()), std::vector<std::string>{ok("/other")});
  EXPECT_LE(flooder.bytesRead(), size_t{512 * 1024}) << "read before the other connection was answered";

  loop.runTurns();
  const std::vector<std::string> got = replies(flooder.sent());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ok("/a", "Connection: close\r\n"));
  EXPECT_TRUE(flooder.lingered());
  EXPECT_GE(flooder.bytesRead(), size_t{RequestCycle::kMaxUnreadWireBytes});
  EXPECT_LE(flooder.bytesRead(), size_t{RequestCycle::kMaxUnreadWireBytes} + 2 * 64 * 1024);
}

}  // namespace
}  // namespace tovrin
