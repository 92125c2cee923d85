// What clients that send most of a header block and then wait cost the
// server: about the bytes they sent, given back when they go, and no more
// than the budget for all of them together. Likewise complete requests whose
// replies wait for clients that do not read.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "content/static_site.h"
#include "http/request.h"
#include "http/response.h"
#include "server/server.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::Client;
using testing::TestServer;

const std::string kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

void answerPath(ResponseWriter& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.write("OK:" + r.url.path);
}

// This process's resident memory, in bytes.
long residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// The start of a request whose header block never ends, `size` bytes: field
// lines of 2000 bytes, then one cut off inside its value (so that CR LF CR LF
// would end it).
std::string unfinishedBlock(size_t size) {
  std::string s = "GET /stalled HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; s.size() + 2000 + 100 < size; ++i) {
    std::string line = "X-Pad-" + std::to_string(i) + ": ";
    line.append(2000 - line.size() - 2, static_cast<char>('a' + i % 26));
    s += line + "\r\n";
  }
  s += "X-Last: ";
  s.append(size - s.size(), 'z');
  return s;
}

// One long field line that never ends.
std::string unfinishedLine(size_t size) {
  std::string s = "GET /stalled HTTP/1.1\r\nHost: x\r\nX-Long: ";
  s.append(size - s.size(), 'v');
  return s;
}

TEST(HeaderMemory, StalledBlocksCostWhatTheyHoldAndGoBackWhenClosed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes keep memory of their own";
#endif
  constexpr int kClients = 100;
  constexpr size_t kBytes = 1000000;
  struct Shape {
    const char* name;
    std::string block;
  };
  const std::vector<Shape> shapes = {{"field lines", unfinishedBlock(kBytes)}, {"one line", unfinishedLine(kBytes)}};
  TestServer server(answerPath, ServerOptions{.threads = 2});
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const long before = residentBytes();
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->send(shape.block));
      }
      const size_t sent = kClients * shape.block.size();
      ASSERT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == sent; }, 20000))
          << server.headerBytesHeld() << " of " << sent;
      const long grown = residentBytes() - before;
      EXPECT_LT(grown, static_cast<long>(static_cast<double>(sent) * 1.6))
          << grown << " bytes resident for " << sent << " held";
    }
    // Every client has gone: the memory goes back to the system.
    EXPECT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == 0; }, 5000));
    long after = 0;
    EXPECT_TRUE(testing::eventually(
        [&] {
          after = residentBytes();
          return after - before < 16L * 1024 * 1024;
        },
        5000))
        << (after - before) << " bytes more resident than before the clients came";
  }
}

TEST(HeaderMemory, TheBlockThatPassesTheBudgetIsRefusedAndTheOthersAreServed) {
  constexpr size_t kPart = 400000;
  TestServer server(answerPath, ServerOptions{.threads = 2, .headerBudget = 1 << 20});
  const std::string part = unfinishedBlock(kPart);

  Client first(server.port());
  ASSERT_TRUE(first.send(part));
  ASSERT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == kPart; }));
  Client second(server.port());
  ASSERT_TRUE(second.send(part));
  ASSERT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == 2 * kPart; }));

  // 1,200,000 bytes would pass the budget of 1 MiB: this one is refused as
  // if its own block were too large, and its connection ends.
  Client third(server.port());
  third.send(part);
  EXPECT_EQ(third.readUntilClose(), kTooLarge);
  EXPECT_TRUE(third.closed());
  EXPECT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == 2 * kPart; }));

  // A request that arrives whole holds nothing of the budget while it waits.
  Client other(server.port());
  other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.readResponse().find("\r\n\r\nOK:/other"), std::string::npos);

  // The two below the budget were never disturbed: they end their blocks
  // and are served.
  for (Client* c : {&first, &second}) {
    c->send("\r\n\r\n");
    std::string reply = c->readResponse();
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 100);
    EXPECT_NE(reply.find("\r\n\r\nOK:/stalled"), std::string::npos);
  }
  EXPECT_TRUE(testing::eventually([&] { return server.headerBytesHeld() == 0; }));
}

// Complete requests of about 1 MB for a file far larger than what the
// sockets buffer, from clients that never read: each reply waits, and its
// request with it. The request's bytes are held once, wherever they were
// sent, and once the clients have gone the memory goes back to the system,
// also what the allocator would keep for later. Each shape is a test of its
// own, so that each starts from an allocator that no earlier burst has
// left memory in.
class WaitingReplies : public ::testing::Test {
 protected:
  static constexpr int kClients = 100;
  static constexpr size_t kBytes = 1000000;

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes keep memory of their own";
#endif
    char dir[] = "/tmp/tovrin-wait-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    std::ofstream(root_ + "/big.bin").close();
    std::filesystem::resize_file(root_ + "/big.bin", 64L << 20);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void expectHeldOnceAndGivenBack(const std::string& request) {
    TestServer server(fileServer(root_ + "/"), ServerOptions{.threads = 2});
    const long before = residentBytes();
    {
      std::vector<std::unique_ptr<Client>> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        int small = 4096;
        ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(clients.back()->send(request));
      }
      // A reply has begun once its request is parsed and served.
      for (auto& c : clients) {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
          std::string b = c->readExactly(1, 20000);
          ASSERT_FALSE(b.empty()) << "no reply; " << head.size() << " bytes of its head so far";
          head += b;
        }
        ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
      }
      const size_t sent = kClients * request.size();
      const long grown = residentBytes() - before;
      EXPECT_LT(grown, static_cast<long>(static_cast<double>(sent) * 1.6))
          << grown << " bytes resident for " << sent << " sent";
    }
    long after = 0;
    EXPECT_TRUE(testing::eventually(
        [&] {
          after = residentBytes();
          return after - before < 32L * 1024 * 1024;
        },
        8000))
        << (after - before) << " bytes more resident than before the clients came";
  }

  std::string root_;
};

TEST_F(WaitingReplies, ALargeQueryIsHeldOnceAndGivenBack) {
  const std::string tail = " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string request = "GET /big.bin?q=";
  request.append(kBytes - request.size() - tail.size(), 'v');
  expectHeldOnceAndGivenBack(request + tail);
}

TEST_F(WaitingReplies, ManyFieldLinesAreHeldOnceAndGivenBack) {
  std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; request.size() + 2000 < kBytes; ++i) {
    std::string line = "X-Pad-" + std::to_string(i) + ": ";
    line.append(2000 - line.size() - 2, static_cast<char>('a' + i % 26));
    request += line + "\r\n";
  }
  expectHeldOnceAndGivenBack(request + "\r\n");
}

}  // namespace
}  // namespace tovrin
