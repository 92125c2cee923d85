// The connection over bytes in memory: requests read in any pieces, pipelined
// and kept alive, unread bodies read and dropped or refused, parse failures,
// peers that go away, and handlers that fail, all without a socket.
#include "server/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/api_config.h"
#include "http/request.h"
#include "http/response.h"
#include "log/log.h"
#include "route/request_log.h"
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

// Every request sees the peer the connection was accepted from, however its
// head arrived: whole, pipelined behind another, or in pieces; a long IPv6
// peer's text is kept apart from the connection's inline bytes.
TEST(Connection, EveryRequestSeesItsConnectionsPeer) {
  const auto answerPeer = [](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.write("OK:" + std::string(r.remoteAddr));
  };
  for (const char* peer :
       {"192.0.2.7:51234", "[2001:db8::1]:40000", "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535"}) {
    SCOPED_TRACE(peer);
    MemoryConnection c(answerPeer, peer);
    c.receive(get("/a") + get("/b"));
    c.receiveByteByByte(get("/c"));
    c.receive(get("/d").substr(0, 7));
    c.receive(get("/d").substr(7));
    EXPECT_EQ(replies(c.takeSent()), std::vector<std::string>(4, ok(peer)));
    EXPECT_FALSE(c.closed());
  }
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

// Between requests the connection waits for input in its owner's frame
// alone (the server's idle connections hold no frame of a request): it waits
// there only once a reply is out and nothing is buffered, never with part of
// a request held, and goes on from there as from any read.
TEST(Connection, WaitsIdleOnlyWithNothingHeldAndServesWhatFollowsInOrder) {
  MemoryConnection c(answerPath);
  EXPECT_EQ(c.idleWaits(), 1u);  // no request yet
  // A request and the start of the next: served, and the rest is awaited
  // inside the read of that head, not idle.
  const std::string second = get("/two");
  c.receive(get("/one") + second.substr(0, 7));
  EXPECT_EQ(replies(c.takeSent()), std::vector<std::string>{ok("/one")});
  EXPECT_EQ(c.idleWaits(), 1u);
  c.receive(second.substr(7));
  EXPECT_EQ(replies(c.takeSent()), std::vector<std::string>{ok("/two")});
  EXPECT_EQ(c.idleWaits(), 2u);
  // Pipelined after an idle wait, cut inside the second request.
  const std::string pair = get("/three") + get("/four");
  c.receive(pair.substr(0, pair.size() - 3));
  c.receive(pair.substr(pair.size() - 3));
  EXPECT_EQ(replies(c.takeSent()), (std::vector<std::string>{ok("/three"), ok("/four")}));
  EXPECT_EQ(c.idleWaits(), 3u);
  EXPECT_FALSE(c.closed());
}

// Every idle connection keeps a Connection in its root frame (192 bytes in
// all on the server): a field added to it is paid for by every client.
static_assert(sizeof(Connection) <= 72, "an idle connection's frame grows with every byte of Connection");

// A client that goes away while its connection is idle ends the connection:
// closed without a byte or a failure, whether or not it was ever served.
TEST(Connection, AClientThatClosesWhileIdleEndsTheConnection) {
  for (bool served : {false, true}) {
    SCOPED_TRACE(served ? "after a request" : "before any request");
    testing::StderrCapture err;
    MemoryConnection c(answerPath);
    if (served) {
      c.receive(get("/a"));
      EXPECT_EQ(replies(c.takeSent()), std::vector<std::string>{ok("/a")});
    }
    c.endInput();
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(c.lingered());
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.failure(), nullptr);
    EXPECT_EQ(c.sent(), "");
    EXPECT_EQ(err.text(), "");
  }
}

// A failure in a request that follows an idle wait is logged with the panic
// line, the peer written as it was accepted, and ends only that connection.
TEST(Connection, AFailureAfterAnIdleWaitIsLoggedWithThePanicLine) {
  for (const char* peer : {"127.0.0.1:40000", "[2001:db8::1]:40000"}) {
    SCOPED_TRACE(peer);
    testing::StderrCapture err;
    MemoryConnection c(answerPath, peer);
    c.receive(get("/a"));
    EXPECT_EQ(replies(c.takeSent()), std::vector<std::string>{ok("/a")});
    EXPECT_EQ(c.idleWaits(), 2u);
    c.receive(get("/throw") + get("/never"));
    c.runTurns();
    EXPECT_NE(err.text().find(std::string("http: panic serving ") + peer + ": boom\n"), std::string::npos)
        << err.text();
    EXPECT_EQ(c.sent(), "");
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.failure(), nullptr);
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

// A producer whose body is `steps` steps of 4 KiB, that counts how it ended.
struct CountingProducer final : BodyProducer {
  size_t steps;
  size_t* stopped;
  CountingProducer(size_t s, size_t* st) : steps(s), stopped(st) {}
  Step step(ResponseWriter& w) override {
    w.write(std::string(2 * ResponseWriter::kBufferSize, 'p'));
    return --steps == 0 ? Step::Done : Step::More;
  }
  void stop() override { ++*stopped; }
};

// A reply that ends before its producer is done stops the producer, once; a
// body made to its end stops nothing.
TEST(Connection, AProducerIsStoppedWhenItsReplyEndsEarly) {
  struct Case {
    const char* name;
    size_t sendRoom;  // bytes the peer takes before it is gone
    size_t stops;
  };
  for (const Case& k : {Case{"peer gone", 5000, 1}, Case{"body complete", SIZE_MAX, 0}}) {
    SCOPED_TRACE(k.name);
    size_t stopped = 0;
    MemoryConnection c([&stopped](ResponseWriter& w, Request&) {
      w.header().set("Content-Type", "text/plain");
      w.continueWith(std::make_unique<CountingProducer>(4, &stopped));
    });
    c.failSendsAfter(k.sendRoom);
    c.receive(get("/p"));
    c.runTurns();
    EXPECT_EQ(stopped, k.stops);
    EXPECT_EQ(c.closed(), k.stops == 1);
    if (k.stops == 0) {
      EXPECT_EQ(c.sent().substr(c.sent().size() - 5), "0\r\n\r\n");
    }
  }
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

// Wherever a failure is thrown while a connection is served (in the handler,
// in a step of a reply made after the handler has returned, growing the read
// buffer), it is logged with the panic line and ends that connection only: no
// further reply, the connection closed, its coroutine ended without a failure
// of its own, and another connection served as before. A producer's step that
// fails ends the body short the same way whether it ran inside the handler
// or after it: what had left the buffer is sent, without the end of the body.
TEST(Connection, EveryFailureThatEndsAConnectionIsLoggedWithThePanicLine) {
  struct Case {
    const char* name;
    Service service;
    size_t readBufferLimit;
    std::vector<std::string> reads;
    std::string what;
    std::string sentBefore;  // what had left before the failure
  };
  const std::string longField = "X-Long: " + std::string(1100, 'l') + "\r\n";
  const std::string split = get("/a", longField);
  const std::vector<Case> cases = {
      {"handler", testing::failingHandler("boom"), SIZE_MAX, {get("/a") + get("/b")}, "boom", ""},
      {"later producer step",
       testing::failingProducer(3, "step failed"),
       SIZE_MAX,
       {get("/a") + get("/b")},
       "step failed",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"},
      {"producer step inside the handler",
       testing::failingProducer(3, "step failed", 8),
       SIZE_MAX,
       {get("/a") + get("/b")},
       "step failed",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"},
      {"read buffer", answerPath, 1000, {split.substr(0, 600), split.substr(600)}, "std::bad_alloc", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::StderrCapture err;
    MemoryConnection other(answerPath, "127.0.0.1:40001");
    MemoryConnection c(k.service);
    if (k.readBufferLimit != SIZE_MAX) c.failReadBufferPast(k.readBufferLimit);
    for (const std::string& piece : k.reads) {
      c.receive(piece);
      c.runTurns();
    }
    c.failReadBufferPast(SIZE_MAX);
    EXPECT_EQ(err.text().find("http: panic serving 127.0.0.1:40000: " + k.what + "\n"), 20u) << err.text();
    // The time, the message, then the backtrace: one line through the logger.
    EXPECT_EQ(err.text().find(" http: panic serving "), err.text().rfind(" http: panic serving ")) << err.text();
    EXPECT_EQ(c.sent().substr(0, k.sentBefore.size()), k.sentBefore);
    if (!k.sentBefore.empty()) {
      // The steps before the failing one left; the rest of the reply is lost.
      EXPECT_NE(c.sent().find("step 1\n"), std::string::npos) << c.sent();
      EXPECT_EQ(c.sent().find("step 3"), std::string::npos) << c.sent();
      EXPECT_EQ(c.sent().find("0\r\n\r\n"), std::string::npos) << "the body was ended as if whole";
    } else {
      EXPECT_EQ(c.sent(), "");
    }
    EXPECT_EQ(c.sent().find("/b"), std::string::npos) << "a request after the failure was served";
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(c.lingered());
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.failure(), nullptr);

    other.receive(get("/x"));
    EXPECT_EQ(replies(other.sent()), std::vector<std::string>{ok("/x")});
    EXPECT_FALSE(other.closed());
  }
}

// A line that a connection's own work logs (a directory that cannot be read,
// the panic line of a failure) has an owner: with standard error stalled,
// the connection goes on only once its line has left, as a request waits for
// its request line. So the log's backlog holds no line that nobody waits for.
// Exits with 0 when it holds; each other status names the check that failed.
[[noreturn]] void linesTheConnectionLogsHoldIt() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::_Exit(2);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Filled up before the logger takes it: the first line must wait.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'f');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  ::dup2(fds[1], STDERR_FILENO);
  prepareLogOutput();
  neverWaitForLog();  // as on an event loop

  MemoryConnection unreadable([](ResponseWriter& w, Request&) {
    logLine("http: error reading directory: readdir web/gone: invalid argument");
    w.header().set("Content-Type", "text/plain");
    w.write("after the line");
  });
  unreadable.receive(get("/gone/"));
  unreadable.runTurns();
  if (!unreadable.sent().empty()) std::_Exit(3);  // answered before its line left
  if (unreadable.waitingForLog() != 1) std::_Exit(4);

  MemoryConnection failing(testing::failingHandler("boom"));
  failing.receive(get("/throw"));
  failing.runTurns();
  if (!failing.closed()) std::_Exit(5);
  if (failing.done()) std::_Exit(6);  // ended before its panic line left

  // The reader comes back; it reads on until both lines have come, as a line
  // may have left into the pipe just before its connection went on.
  std::string read;
  auto bothRead = [&] {
    return read.find(" http: error reading directory: readdir web/gone: invalid argument\n") != std::string::npos &&
           read.find(" http: panic serving 127.0.0.1:40000: boom\n") != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((unreadable.sent().empty() || !failing.done() || !bothRead()) && std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) read.append(buf, static_cast<size_t>(n));
    }
    unreadable.runTurns();
    failing.runTurns();
  }
  if (read.find(" http: error reading directory: readdir web/gone: invalid argument\n") == std::string::npos)
    std::_Exit(7);
  if (read.find(" http: panic serving 127.0.0.1:40000: boom\n") == std::string::npos) std::_Exit(8);
  if (unreadable.sent().find("after the line") == std::string::npos) std::_Exit(9);
  if (!failing.done() || failing.failure() != nullptr) std::_Exit(10);
  std::_Exit(0);
}

// Run in a child, as it takes over the process's standard error.
TEST(ConnectionDeathTest, ALineTheConnectionLogsHoldsItUntilTheLineHasLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(linesTheConnectionLogsHoldIt(), ::testing::ExitedWithCode(0), "");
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
