// A socket on an event loop, over a socket pair: the lingering close reads
// and drops what the peer still sends, and takes turns with the loop's other
// connections while it does; reads and sends without a wait take what the
// socket has at once and leave the rest to their waiting forms.
#include "io/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sigpipe.h"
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

// The sends without a wait take what the socket has room for at once and
// tell how much that was; the waiting forms then send the rest as the peer
// reads. Together they deliver the bytes whole and in order, whether the
// first part was all of them or only what fitted.
Detached sendRest(Socket& socket, const std::string& bytes, int fileFd, size_t first, bool& sent) {
  const size_t rest = bytes.size() - first;
  sent = fileFd >= 0 ? co_await socket.sendFile(fileFd, static_cast<int64_t>(first), static_cast<int64_t>(rest))
                     : co_await socket.send(bytes.data() + first, rest, false);
  socket.loop().stop();
}

TEST(Socket, SendsWithoutAWaitTakeWhatFitsAndTheWaitingFormsTheRest) {
  struct Case {
    const char* name;
    size_t size;
    bool file;
    bool fits;  // small enough to go whole into an empty socket
  };
  const Case cases[] = {
      {"bytes that fit", 1000, false, true},
      {"a file that fits", 1000, true, true},
      {"more bytes than the socket holds", 4 << 20, false, false},
      {"a file larger than the socket holds", 4 << 20, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    int small = 64 * 1024;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    int fileFd = -1;
    if (c.file) {
      FILE* f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      fileFd = ::dup(::fileno(f));
      std::fclose(f);
      ASSERT_EQ(::pwrite(fileFd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    // The peer reads only once the first part has gone, so that a payload
    // larger than the socket finds it full.
    std::atomic<bool> firstGone{false};
    std::string received;
    std::thread peer([&] {
      while (!firstGone) std::this_thread::yield();
      ::fcntl(pair[1], F_SETFL, 0);
      char buf[65536];
      while (received.size() < bytes.size()) {
        ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    EventLoop loop;
    Socket socket(loop, UniqueFd(pair[0]));
    size_t first = 0;
    bool sent = false;
    loop.post([&] {
      bool failed = !socket.open();
      if (!failed && c.file) {
        const int64_t n = socket.sendFileNow(fileFd, 0, static_cast<int64_t>(bytes.size()));
        failed = n == Stream::kFileSendFailed;
        first = failed ? 0 : static_cast<size_t>(n);
      } else if (!failed) {
        first = socket.sendNow(bytes.data(), bytes.size(), false);
        failed = first == Stream::kSendFailed;
      }
      firstGone = true;
      if (failed) {
        ADD_FAILURE() << "the first part failed";
        first = 0;
        loop.stop();
        return;
      }
      sendRest(socket, bytes, fileFd, first, sent);
    });
    loop.run();
    firstGone = true;
    socket.close();  // the peer sees the end, should bytes be missing
    peer.join();
    ::close(pair[1]);
    if (fileFd >= 0) ::close(fileFd);
    if (c.fits) EXPECT_EQ(first, bytes.size());
    else
      EXPECT_LT(first, bytes.size());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes, or not the same";
  }
}

// Their failures: a peer that has gone, and a file shorter than its range.
// On a thread that keeps SIGPIPE blocked, as every event loop's does.
TEST(Socket, SendsWithoutAWaitTellFailures) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const int fileFd = ::dup(::fileno(f));
  std::fclose(f);
  ASSERT_EQ(::pwrite(fileFd, "0123456789", 10, 0), 10);
  std::thread([&] {
    blockSigpipe();
    EventLoop loop;
    Socket socket(loop, UniqueFd(pair[0]));
    loop.post([&] {
      EXPECT_TRUE(socket.open());
      EXPECT_EQ(socket.sendFileNow(fileFd, 4, 6), 6);
      EXPECT_EQ(socket.sendFileNow(fileFd, 4, 7), Stream::kFileSendFailed) << "the file ends first";
      ::close(pair[1]);
      EXPECT_EQ(socket.sendNow("x", 1, false), Stream::kSendFailed);
      EXPECT_EQ(socket.sendFileNow(fileFd, 0, 10), Stream::kFileSendFailed);
      loop.stop();
    });
    loop.run();
  }).join();
  ::close(fileFd);
}

}  // namespace
}  // namespace tovrin
