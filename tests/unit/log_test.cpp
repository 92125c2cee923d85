// The process logger: the line format, and whole lines under concurrent use.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

TEST(Log, LineFormat) {
  // 2026-12-27 22:34:13 UTC; the prefix is local time, so compare with localtime_r.
  const long long t = 1798410853;
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  EXPECT_EQ(composeLogLine(t, "hello"), std::string(prefix) + "hello\n");
  EXPECT_EQ(composeLogLine(t, "ends in one\n"), std::string(prefix) + "ends in one\n");
  EXPECT_EQ(composeLogLine(t, ""), std::string(prefix) + "\n");
  EXPECT_EQ(composeLogLine(t, "two\n\n"), std::string(prefix) + "two\n\n");
}

TEST(Log, ConcurrentLinesStayWholeAndNoneIsLost) {
  constexpr int kThreads = 8, kLines = 3000;
  std::string text;
  {
    testing::StderrCapture err;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Lines of different lengths, so torn writes would show.
          logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(static_cast<size_t>(i % 97), 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
    text = err.text();
  }
  std::istringstream in(text);
  std::string line;
  std::set<std::pair<int, int>> seen;
  std::vector<int> lastOfThread(kThreads, -1);
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[128] = {0};
    ASSERT_EQ(std::sscanf(line.c_str(), "%*d/%*d/%*d %*d:%*d:%*d thread %d line %d %127s", &t, &i, rest) >= 2, true)
        << line;
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
    EXPECT_EQ(std::string(rest), std::string(static_cast<size_t>(i % 97), 'x')) << line;
    EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
    // Each thread's lines come out in the order it logged them.
    EXPECT_GT(i, lastOfThread[static_cast<size_t>(t)]) << line;
    lastOfThread[static_cast<size_t>(t)] = i;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tovrin
