// A socket on an event loop, over a socket pair: the lingering close reads
// and drops what the peer still sends, and takes turns with the loop's other
// connections while it does.
#include "io/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/detached.h"

namespace tovrin {
namespace {

using testing::Detached;

// Another connection of the loop, as far as turns go: it counts the turns it
// gets until `stop`, and starts `work` in its third.
template <typename Work>
Detached ticker(EventLoop& loop, int& ticks, const bool& stop, Work work) {
  while (!stop) {
    if (++ticks == 3) work();
    co_await loop.nextTurn();
  }
}

Detached linger(Socket& socket, std::span<char> scratch, int& ticks, int& ticksDuring, bool& done) {
  const int before = ticks;
  co_await socket.lingeringClose(scratch);
  ticksDuring = ticks - before;
  done = true;
  socket.loop().stop();
}

// A peer that has sent several reads' worth the server never reads: the
// lingering close drops it all, but lets the loop's other connections run
// between its reads instead of reading on for as long as bytes keep coming.
TEST(Socket, ALingeringCloseTakesTurnsWhileThePeerStillSends) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  int big = 4 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // The peer's bytes wait in the socket, then the peer closes its side.
  const std::string block(64 * 1024, 'q');
  size_t queued = 0;
  for (;;) {
    ssize_t n = ::send(pair[1], block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    queued += static_cast<size_t>(n);
  }
  ::close(pair[1]);
  ASSERT_GE(queued, 3 * block.size()) << "the socket pair holds too little for the test";

  EventLoop loop;
  Socket socket(loop, UniqueFd(pair[0]));
  std::vector<char> scratch(block.size());
  int ticks = 0, ticksDuring = -1;
  bool done = false;
  loop.post([&] {
    ASSERT_TRUE(socket.open());
    ticker(loop, ticks, done, [&] { linger(socket, scratch, ticks, ticksDuring, done); });
  });
  loop.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(socket.isOpen());
  EXPECT_GE(ticksDuring, 2) << "turns the other connection got while " << queued << " bytes were dropped";
}

// A peer that never stops sending: the lingering close ends at its deadline
// all the same (500 ms; a wide margin here), not when the peer stops.
TEST(Socket, ALingeringCloseEndsAtItsDeadlineThoughThePeerGoesOnSending) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const std::string block(64 * 1024, 'q');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (::send(pair[1], block.data(), block.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
    }
  });
  EventLoop loop;
  Socket socket(loop, UniqueFd(pair[0]));
  std::vector<char> scratch(64 * 1024);
  int ticks = 0, ticksDuring = -1;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  loop.post([&] {
    ASSERT_TRUE(socket.open());
    ticker(loop, ticks, done, [&] { linger(socket, scratch, ticks, ticksDuring, done); });
  });
  loop.run();
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  peer.join();
  ::close(pair[1]);
  EXPECT_TRUE(done);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The idle wait and the read that follows it without a frame: readable()
// resumes once the loop has seen input, recvNow() reads it at once, says
// kWouldWait once the socket is drained rather than waiting, and gives 0 at
// the end of the stream.
Detached readIdle(Socket& socket, std::vector<std::string>& seen, int peer) {
  char buf[64];
  co_await socket.readable();
  const size_t n = socket.recvNow(buf, sizeof buf);
  seen.push_back(n == Stream::kWouldWait ? "would wait" : std::string(buf, n));
  const size_t again = socket.recvNow(buf, sizeof buf);
  seen.push_back(again == Stream::kWouldWait ? "would wait" : std::string(buf, again));
  ::close(peer);
  co_await socket.readable();
  const size_t end = socket.recvNow(buf, sizeof buf);
  seen.push_back(end == 0 ? "end" : "more");
  socket.loop().stop();
}

TEST(Socket, ReadsAfterTheIdleWaitWithoutWaitingAgain) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  EventLoop loop;
  Socket socket(loop, UniqueFd(pair[0]));
  std::vector<std::string> seen;
  char buf[8];
  loop.post([&] {
    ASSERT_TRUE(socket.open());
    // Nothing reported yet: the read would wait, and reads nothing.
    ASSERT_EQ(socket.recvNow(buf, sizeof buf), Stream::kWouldWait);
    ASSERT_EQ(::send(pair[1], "hello", 5, MSG_NOSIGNAL), 5);
    readIdle(socket, seen, pair[1]);
  });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "would wait", "end"}));
}

}  // namespace
}  // namespace tovrin
