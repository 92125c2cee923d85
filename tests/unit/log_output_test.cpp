// The log output over the kinds of descriptor standard error can be: a
// reader that stops reading holds up no writer, the bytes arrive whole and in
// order once it reads again, a reader that has gone ends the process with
// SIGPIPE, and other failures are ignored.
#include "log/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/descriptors.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::eventually;

struct Channel {
  int reader = -1, writer = -1;
};

// A pipe with the smallest buffer the kernel allows, so a few lines fill it.
Channel smallPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[0], fds[1]};
}

// A stream socket pair with small buffers, as a supervisor's log socket.
Channel smallSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int size = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return {fds[0], fds[1]};
}

// Reads `n` bytes (fewer if nothing comes for a few seconds).
std::string readBytes(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string numberedLine(int i) {
  // Lengths vary, so a lost, doubled or torn piece shows.
  return "line " + std::to_string(i) + " " +
         std::string(static_cast<size_t>(100 + i * 37 % 400), static_cast<char>('a' + i % 26)) + "\n";
}

// What making an output over a descriptor starts beside it: a descriptor of
// its own (a pipe or terminal opened anew, non-blocking) and the backlog's
// writer thread (every output that does not simply block).
struct Started {
  int descriptors = 0;
  int threads = 0;
  bool operator==(const Started&) const = default;
};

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Makes the output over `fd` in `out` and says what that started.
Started startOutput(std::optional<LogOutput>& out, int fd) {
  // A sanitizer's runtime may start a thread of its own with the process's
  // first thread; one started and joined here leaves only the output's.
  std::thread([] {}).join();
  const int descriptors = testing::openDescriptorCount();
  const int threads = threadCount();
  out.emplace(fd);
  return Started{testing::openDescriptorCount() - descriptors, threadCount() - threads};
}

struct Case {
  const char* name;
  std::function<Channel()> make;
  Started started;
};

const std::vector<Case>& stallingCases() {
  static const std::vector<Case> cases = {
      {"pipe", smallPipe, {1, 1}},
      {"socket", smallSocketPair, {0, 1}},
  };
  return cases;
}

TEST(LogOutput, AStalledReaderHoldsUpNoWriterAndGetsEveryByteInOrder) {
  for (const Case& c : stallingCases()) {
    SCOPED_TRACE(c.name);
    Channel ch = c.make();
    std::string expected;
    std::atomic<bool> told{false};
    {
      std::optional<LogOutput> made;
      const Started started = startOutput(made, ch.writer);
      ASSERT_EQ(started.descriptors, c.started.descriptors);
      ASSERT_EQ(started.threads, c.started.threads);
      EXPECT_EQ(::fcntl(ch.writer, F_GETFL) & O_NONBLOCK, 0) << "the shared open file stays blocking";
      LogOutput& out = *made;
      LogTicket last = 0;
      // Far more than the buffer holds; nobody reads, yet every call returns.
      for (int i = 0; i < 200; ++i) {
        expected += numberedLine(i);
        last = out.write(numberedLine(i));
      }
      ASSERT_NE(last, 0u) << "all of it went out with nobody reading";
      out.whenWritten(last, [&] { told = true; });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(told) << "told before the bytes could leave";

      EXPECT_EQ(readBytes(ch.reader, expected.size()), expected);
      EXPECT_TRUE(eventually([&] { return told.load(); }));
      out.waitWritten(last);
      // The shared open file keeps blocking writes: only the output's own
      // descriptor (or its sends) do not wait.
      EXPECT_EQ(::fcntl(ch.writer, F_GETFL) & O_NONBLOCK, 0);
      // With the backlog gone, a line goes straight out again.
      EXPECT_EQ(out.write("after\n"), 0u);
      EXPECT_EQ(readBytes(ch.reader, 6), "after\n");
    }
    ::close(ch.reader);
    ::close(ch.writer);
  }
}

// A caller can wait for its bytes for a while only (the accept loop waits
// no longer than its back-off delay), and a backlog that has drained holds no
// memory.
TEST(LogOutput, AWaitWithADeadlineEndsInTimeAndADrainedBacklogHoldsNothing) {
  for (const Case& c : stallingCases()) {
    SCOPED_TRACE(c.name);
    Channel ch = c.make();
    {
      LogOutput out(ch.writer);
      std::string expected;
      LogTicket last = 0;
      // Four megabytes in lines of a kilobyte or so.
      for (int i = 0; expected.size() < 4 * 1024 * 1024; ++i) {
        std::string line = numberedLine(i) + std::string(1000, 'p') + "\n";
        expected += line;
        last = out.write(line);
      }
      ASSERT_NE(last, 0u);
      EXPECT_GE(out.backlogBytesHeld(), 4u * 1024 * 1024 - 65536);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(out.waitWrittenUntil(last, start + std::chrono::milliseconds(50)));
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
      EXPECT_FALSE(out.waitWrittenUntil(last, start - std::chrono::seconds(1))) << "a deadline past";

      std::thread reader([&] { EXPECT_EQ(readBytes(ch.reader, expected.size()), expected); });
      EXPECT_TRUE(out.waitWrittenUntil(last, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
      EXPECT_EQ(out.backlogBytesHeld(), 0u);
      reader.join();
    }
    ::close(ch.reader);
    ::close(ch.writer);
  }
}

TEST(LogOutput, LinesOfManyThreadsStayWholeAndInOrderThroughTheBacklog) {
  constexpr int kThreads = 6, kLines = 300;
  Channel ch = smallPipe();
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) total += ("thread " + std::to_string(t) + " " + numberedLine(i)).size();
  }
  std::string text;
  {
    LogOutput out(ch.writer);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i) {
          out.write("thread " + std::to_string(t) + " " + numberedLine(i));
        }
      });
    }
    // The reader takes its time: writers find the buffer full and queue.
    std::thread reader([&] {
      char buf[512];
      while (text.size() < total) {
        pollfd p{ch.reader, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return;
        ssize_t n = ::read(ch.reader, buf, sizeof buf);
        if (n <= 0) return;
        text.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    for (auto& th : threads) th.join();
    reader.join();
  }
  std::istringstream in(text);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "out of order or lost: " << line;
    EXPECT_EQ(line + "\n", "thread " + std::to_string(t) + " " + numberedLine(i));
    ++next[static_cast<size_t>(t)];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  ::close(ch.reader);
  ::close(ch.writer);
}

TEST(LogOutput, FilesAndDevicesAreWrittenAtOnce) {
  char path[] = "/tmp/tovrin-log-output-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  {
    std::optional<LogOutput> made;
    EXPECT_EQ(startOutput(made, file), Started{}) << "plain blocking writes: nothing beside them";
    LogOutput& out = *made;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(out.write(numberedLine(i)), 0u);
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += numberedLine(i);
  char buf[65536];
  ssize_t n = ::pread(file, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), expected);
  ::close(file);

  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::optional<LogOutput> toNull;
  EXPECT_EQ(startOutput(toNull, null), Started{});
  EXPECT_EQ(toNull->write("gone\n"), 0u);
  ::close(null);
}

TEST(LogOutput, AFailedWriteIsIgnored) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int closed = fds[0];
  ::close(fds[0]);
  ::close(fds[1]);
  LogOutput out(closed);
  EXPECT_EQ(out.write("nowhere\n"), 0u);

  // Read-only: write(2) fails with EBADF.
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  LogOutput wrongWay(readOnly);
  EXPECT_EQ(wrongWay.write("nowhere\n"), 0u);
  ::close(readOnly);
}

// In a child: runs `write` on a thread that keeps SIGPIPE blocked, as the
// event loops do, while the main thread, as the server's, does not.
[[noreturn]] void writeOnThreadWithoutSigpipe(const std::function<void()>& write) {
  std::thread writer([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    write();
  });
  writer.join();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(0);
}

// A reader that has gone ends the process with SIGPIPE, found at once or
// only by the output's thread, and for a pipe as for a socket.
TEST(LogOutputDeathTest, AReaderThatHasGoneEndsTheProcessWithSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Gone {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Gone> cases = {
      {"pipe closed before",
       [] {
         Channel ch = smallPipe();
         ::close(ch.reader);
         LogOutput out(ch.writer);
         out.waitWritten(out.write("x\n"));
       }},
      {"pipe closed after",
       [] {
         Channel ch = smallPipe();
         LogOutput out(ch.writer);
         ::close(ch.reader);
         out.waitWritten(out.write("x\n"));
       }},
      {"pipe closed while stalled",
       [] {
         Channel ch = smallPipe();
         LogOutput out(ch.writer);
         LogTicket t = 0;
         for (int i = 0; i < 100; ++i) t = out.write(numberedLine(i));
         ::close(ch.reader);
         out.waitWritten(t);
       }},
      {"socket closed",
       [] {
         Channel ch = smallSocketPair();
         LogOutput out(ch.writer);
         ::close(ch.reader);
         out.waitWritten(out.write("x\n"));
       }},
  };
  for (const Gone& g : cases) {
    SCOPED_TRACE(g.name);
    EXPECT_EXIT(writeOnThreadWithoutSigpipe(g.run), ::testing::KilledBySignal(SIGPIPE), "");
  }
}

// The process logger on a stalled standard error: a thread that must not
// wait gets its calls back at once, the lines still arrive in order, and
// logLine elsewhere returns only once its line has left. Run in a child, as
// it takes over the process's standard error.
TEST(LogDeathTest, ThreadsThatMustNotWaitAreNotHeldUpByAStalledStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Channel ch = smallPipe();
        ::dup2(ch.writer, STDERR_FILENO);
        prepareLogOutput();
        std::thread loopLike([] {
          neverWaitForLog();
          for (int i = 0; i < 200; ++i) logLine(numberedLine(i));
        });
        loopLike.join();  // returned although nobody has read yet
        std::atomic<bool> mainDone{false};
        std::thread waiter([&] {
          logLine("last");
          mainDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (mainDone) std::_Exit(3);  // returned before its line could leave
        std::string all;
        for (;;) {
          std::string piece = readBytes(ch.reader, 1);
          if (piece.empty()) std::_Exit(4);
          all += piece;
          if (all.size() >= 5 && all.compare(all.size() - 5, 5, "last\n") == 0) break;
        }
        waiter.join();
        std::istringstream in(all);
        std::string line;
        for (int i = 0; i < 200; ++i) {
          if (!std::getline(in, line)) std::_Exit(5);
          // After the date and time, the line as logged.
          if (line.size() < 20 || line.substr(20) + "\n" != numberedLine(i)) std::_Exit(6);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovrin
