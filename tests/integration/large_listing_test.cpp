// A directory of 100,000 entries listed through the assembled service: other
// connections of the same event-loop thread are served while its page is
// made, and a client that does not read it holds little memory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/api_config.h"
#include "content/listing_budget.h"
#include "route/router.h"
#include "routes.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::Client;
using testing::TestServer;

constexpr int kEntries = 100000;

class LargeListing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovrin-big-XXXXXX";
    root_ = new std::string(::mkdtemp(tmpl));
    std::filesystem::create_directory(*root_ + "/big");
    char name[64];
    for (int i = 0; i < kEntries; ++i) {
      std::snprintf(name, sizeof name, "%s/big/entry-%06d.txt", root_->c_str(), i);
      ::close(::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }

  void start(unsigned threads) {
    registerRoutes(mux_, cfg_, *root_ + "/");
    server_ = std::make_unique<TestServer>(mux_, threads);
  }
  uint16_t port() const { return server_->port(); }

  static std::string* root_;
  apiConfig cfg_;
  Router mux_;
  std::unique_ptr<TestServer> server_;
};

std::string* LargeListing::root_ = nullptr;

const std::string kListing = "GET /app/big/ HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kHealth = "GET /api/healthz HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(LargeListing, OtherConnectionsOfTheLoopAreServedWhileThePageIsMade) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under a sanitizer every step takes many times as long; its timing says nothing";
#endif
  start(1);  // one event-loop thread: every connection shares it
  Client probe(port());
  std::atomic<int> complete{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      Client c(port());
      c.send(kListing);
      const std::string reply = c.readResponse(false, 60000);
      if (reply.size() > 4000000 && reply.compare(reply.size() - 14, 14, "</pre>\n\r\n0\r\n\r\n") == 0) ++complete;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Health checks on another connection while both pages are being made and
  // read: none waits for a whole page (a page takes hundreds of
  // milliseconds of the thread's time).
  std::chrono::milliseconds worst{0};
  int probes = 0;
  while (complete.load() < 2 && probes < 400) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(probe.send(kHealth));
    const std::string reply = probe.readResponse(false, 10000);
    ASSERT_EQ(reply.substr(reply.size() - 2), "OK");
    worst =
        std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(complete.load(), 2);
  EXPECT_GE(probes, 3);
  EXPECT_LT(worst.count(), 150) << "a health check waited " << worst.count() << " ms";
}

TEST_F(LargeListing, OnlyAClientThatReadsOnHoldsRoomFromTheBudgetAndOnlyUntilItsPageEnds) {
  start(1);
  const ListingBudget& budget = ListingBudget::process();
  ASSERT_EQ(budget.held(), 0u);
  auto receiveBuffer = [](Client& c, int bytes) { ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); };
  // A client that never reads stops the page within its first window (about
  // 800 KB of it): it takes nothing from the budget.
  Client idle(port());
  receiveBuffer(idle, 4096);
  idle.send(kListing);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(budget.held(), 0u);

  // One that reads past the first window gets the rest of the names at once,
  // and holds them while the kernel's buffers (far less than the page's
  // 4.8 MB) wait to be read.
  Client reader(port());
  receiveBuffer(reader, 262144);
  reader.send("GET /app/big/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string wire = reader.readExactly(1000000, 30000);
  ASSERT_EQ(wire.size(), 1000000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(budget.held(), 0u);
  wire += reader.readUntilClose(10000);
  EXPECT_TRUE(reader.closed());
  const std::string end = "</pre>\n\r\n0\r\n\r\n";
  ASSERT_GT(wire.size(), 4800000u);
  EXPECT_EQ(wire.compare(wire.size() - end.size(), end.size(), end), 0);
  EXPECT_EQ(budget.held(), 0u);  // given back before the page's last line
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(LargeListing, ClientsThatDoNotReadThePageHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping decides resident memory";
#endif
  start(2);
  {
    Client warm(port());  // the page once, so that lasting allocations are made
    warm.send(kListing);
    warm.readResponse(false, 30000);
  }
  const long before = residentKiB();
  constexpr int kClients = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<Client>(port());
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->send(kListing);
    clients.push_back(std::move(c));
  }
  // Each reply goes as far as the socket takes it, then waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long held = residentKiB() - before;
  // Made whole, each page would hold its 4.8 MB and more.
  EXPECT_LT(held, kClients * 3 * 1024) << held / kClients << " KiB per client";

  Client probe(port());
  probe.send(kHealth);
  const std::string reply = probe.readResponse();
  EXPECT_EQ(reply.substr(reply.size() - 2), "OK");
}

// Clients that ask for the page, take a little of it and go: once they have
// gone, what their listings took goes back to the system, also what the
// allocator would keep for later.
TEST_F(LargeListing, TheMemoryOfListingsGoesBackWhenTheirClientsHaveGone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own bookkeeping decides resident memory";
#endif
  start(2);
  const long before = residentKiB();
  constexpr int kClients = 100;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<Client>(port());
      int small = 4096;
      ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      c->send(kListing);
      clients.push_back(std::move(c));
    }
    // Every listing is under way: its first names have come.
    for (auto& c : clients) ASSERT_EQ(c->readExactly(4096, 30000).size(), 4096u);
  }
  long after = 0;
  EXPECT_TRUE(testing::eventually(
      [&] {
        after = residentKiB();
        return after - before < 16 * 1024;
      },
      8000))
      << (after - before) << " KiB more resident than before the clients came";
}

}  // namespace
}  // namespace tovrin
