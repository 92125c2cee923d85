// The process logger: the line format, and whole lines under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

// The "YYYY/MM/DD hh:mm:ss " prefix of a line written at Unix time `t`, in local time.
std::string prefixAt(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return prefix;
}

TEST(Log, LineFormat) {
  struct Case {
    const char* message;
    const char* after;  // what follows the prefix
  };
  for (const Case& c :
       {Case{"hello", "hello\n"}, Case{"ends in one\n", "ends in one\n"}, Case{"", "\n"}, Case{"two\n\n", "two\n\n"}}) {
    std::string text;
    time_t before = 0, after = 0;
    {
      testing::StderrCapture err;
      before = ::time(nullptr);
      logLine(c.message);
      after = ::time(nullptr);
      text = err.text();
    }
    // The line's second is read between the two; the clock may tick between them.
    std::vector<std::string> expected;
    for (time_t t = before; t <= after; ++t) expected.push_back(prefixAt(t) + c.after);
    EXPECT_NE(std::find(expected.begin(), expected.end(), text), expected.end()) << '"' << text << '"';
  }
}

TEST(Log, ALineComposedInPlaceInABatchHasTheBytesOfOneAdded) {
  for (std::string_view message : {"hello", "ends in one\n", "", "two\n\n"}) {
    std::string text;
    time_t before = 0, after = 0;
    {
      testing::StderrCapture err;
      LineBatch batch;
      before = ::time(nullptr);
      batch.add(message);
      batch.addComposed([&](std::string& line) { line.append(message); });
      batch.add("last");
      after = ::time(nullptr);
      EXPECT_EQ(batch.write(), 0u);
      text = err.text();
    }
    const std::string after1 =
        message.empty() || message.back() != '\n' ? std::string(message) + "\n" : std::string(message);
    bool matched = false;
    for (time_t t = before; t <= after && !matched; ++t)
      for (time_t u = t; u <= after && !matched; ++u)
        for (time_t w = u; w <= after && !matched; ++w)
          matched = text == prefixAt(t) + after1 + prefixAt(u) + after1 + prefixAt(w) + "last\n";
    EXPECT_TRUE(matched) << '"' << text << '"';
  }
}

// A line whose room is made first has the bytes of one added, whatever the
// lines beside it and whatever room earlier turns left: batches of long
// lines, then shorter ones written over their room, then lines added the
// other ways in between, each batch exactly its own lines.
TEST(Log, ALineFilledInPlaceInABatchHasTheBytesOfOneAdded) {
  auto filled = [](LineBatch& batch, std::string_view message) {
    batch.addFilled(message.size(), [message](char* out) { std::memcpy(out, message.data(), message.size()); });
  };
  const std::string longLine(3000, 'L');
  struct Turn {
    std::vector<std::string> messages;
    bool mixed;  // every other line added with add() or addComposed()
  };
  const std::vector<Turn> turns = {
      {{"hello", "ends in one\n", "", "two\n\n", longLine, longLine}, false},
      {{"short", "x"}, false},
      {{"a", longLine, "b", "ends\n", "c"}, true},
      {{"after the mixed turn"}, false},
      {{}, false},
      {{longLine + longLine + longLine, "tail"}, true},
  };
  // One batch for every turn, as an event loop keeps one.
  LineBatch batch;
  for (const Turn& turn : turns) {
    std::string text;
    time_t before = 0, after = 0;
    {
      testing::StderrCapture err;
      before = ::time(nullptr);
      for (size_t i = 0; i < turn.messages.size(); ++i) {
        const std::string& m = turn.messages[i];
        if (!turn.mixed || i % 2 == 0) filled(batch, m);
        else if (i % 4 == 1)
          batch.add(m);
        else
          batch.addComposed([&](std::string& line) { line.append(m); });
      }
      after = ::time(nullptr);
      EXPECT_EQ(batch.empty(), turn.messages.empty());
      EXPECT_EQ(batch.write(), 0u);
      EXPECT_TRUE(batch.empty());
      text = err.text();
    }
    // Each line's second lies between the two reads; the lines in order.
    size_t at = 0;
    for (const std::string& m : turn.messages) {
      const std::string rest = m.empty() || m.back() != '\n' ? m + "\n" : m;
      bool matched = false;
      for (time_t t = before; t <= after && !matched; ++t) {
        const std::string line = prefixAt(t) + rest;
        if (text.compare(at, line.size(), line) == 0) {
          matched = true;
          at += line.size();
        }
      }
      EXPECT_TRUE(matched) << "at byte " << at << " of \"" << text << '"';
    }
    EXPECT_EQ(at, text.size()) << "bytes past the batch's lines";
  }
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
