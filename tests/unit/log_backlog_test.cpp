// The log backlog's bookkeeping: bytes leave in the order they were queued,
// however the writes split them, and each waiting caller is told exactly when
// its last byte has left; its storage shrinks as it drains and is gone once
// it is empty.
#include "log/log_backlog.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tovrin {
namespace {

// Writes the backlog out in pieces of at most `piece` bytes; returns what
// left, in order.
std::string drainInPieces(LogBacklog& b, size_t piece) {
  std::string out;
  for (;;) {
    std::string_view chunk = b.next();
    if (chunk.empty()) return out;
    size_t n = std::min(piece, chunk.size());
    out.append(chunk.substr(0, n));
    b.wrote(n);
  }
}

TEST(LogBacklog, BytesLeaveInOrderWhateverTheWritesTake) {
  const size_t pieces[] = {1, 3, 7, 64, 1000};
  for (size_t piece : pieces) {
    LogBacklog b;
    EXPECT_FALSE(b.busy());
    std::string expected;
    for (int i = 0; i < 20; ++i) {
      // Lines of varied length, so a lost or repeated piece shows.
      std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i * 7 % 23), 'x') + "\n";
      expected += line;
      b.append(line);
      EXPECT_TRUE(b.busy());
    }
    EXPECT_EQ(drainInPieces(b, piece), expected) << "pieces of " << piece;
    EXPECT_FALSE(b.busy());
  }
}

TEST(LogBacklog, BytesQueuedWhileOthersAreBeingWrittenComeAfterThem) {
  LogBacklog b;
  b.append("first\n");
  std::string_view chunk = b.next();
  ASSERT_EQ(chunk, "first\n");
  // Queued while "first" is out for writing: the view stays valid.
  b.append("second\n");
  EXPECT_EQ(chunk, "first\n");
  b.wrote(2);
  EXPECT_EQ(b.next(), "rst\n");
  b.wrote(4);
  EXPECT_TRUE(b.busy());
  EXPECT_EQ(b.next(), "second\n");
  b.wrote(7);
  EXPECT_FALSE(b.busy());
  EXPECT_EQ(b.next(), "");
}

TEST(LogBacklog, CallersAreToldOnceTheirLastByteHasLeft) {
  LogBacklog b;
  LogTicket a = b.append("aaaa");
  LogTicket c = b.append("cc");
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(c, 6u);
  std::vector<std::string> told;
  // Registered out of order: they are told in the order of their bytes.
  b.whenDone(c, [&] { told.push_back("c"); });
  b.whenDone(a, [&] { told.push_back("a"); });
  EXPECT_TRUE(told.empty());

  b.next();
  b.wrote(3);
  for (auto& fn : b.takeDone()) fn();
  EXPECT_TRUE(told.empty()) << "a told before its last byte left";
  EXPECT_FALSE(b.done(a));

  b.wrote(2);  // the last of "aaaa" and the first "c"
  for (auto& fn : b.takeDone()) fn();
  EXPECT_EQ(told, std::vector<std::string>({"a"}));
  EXPECT_TRUE(b.done(a));
  EXPECT_FALSE(b.done(c));

  b.wrote(1);
  for (auto& fn : b.takeDone()) fn();
  EXPECT_EQ(told, std::vector<std::string>({"a", "c"}));
  EXPECT_TRUE(b.takeDone().empty());

  // A ticket that is done already is told at once.
  b.whenDone(a, [&] { told.push_back("late"); });
  EXPECT_EQ(told.back(), "late");
}

TEST(LogBacklog, WrittenCountsNoMoreThanWasHandedOut) {
  LogBacklog b;
  LogTicket t = b.append("abc");
  b.next();
  b.wrote(10);  // a writer that claims more than it had
  EXPECT_TRUE(b.done(t));
  LogTicket u = b.append("de");
  EXPECT_EQ(u, 5u);
  EXPECT_FALSE(b.done(u));
  EXPECT_EQ(b.next(), "de");
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A long stall: 96 lines of a megabyte each (a request line with a large
// query), queued while nothing can be written. The backlog holds about what
// was queued, frees it as it is written, and keeps nothing once drained: the
// process's resident memory is back where it was. Every byte leaves once, in
// order.
TEST(LogBacklog, GivesItsMemoryBackAsItDrains) {
  constexpr size_t kLine = 1000 * 1000, kLines = 96, kTotal = kLine * kLines;
  // Byte `at` of the stream: line at / kLine, filled with its own letter.
  auto expectedAt = [](size_t at) { return at % kLine == kLine - 1 ? '\n' : static_cast<char>('a' + at / kLine % 26); };
  const size_t before = residentBytes();
  LogBacklog b;
  {
    std::string line;
    for (size_t i = 0; i < kLines; ++i) {
      line.assign(kLine - 1, static_cast<char>('a' + i % 26));
      line.push_back('\n');
      b.append(line);
    }
  }
  EXPECT_GE(b.bytesHeld(), kTotal);
  EXPECT_LE(b.bytesHeld(), kTotal + kTotal / 16) << "the storage is not bounded by the bytes it holds";

  size_t at = 0, mismatches = 0;
  bool halfChecked = false;
  // As the output's writer does: it asks for bytes only while some wait.
  while (b.busy()) {
    std::string_view chunk = b.next();
    const size_t n = std::min<size_t>(chunk.size(), 65536);
    for (size_t i = 0; i < n; ++i) mismatches += chunk[i] != expectedAt(at + i);
    at += n;
    b.wrote(n);
    if (!halfChecked && at >= kTotal / 2) {
      halfChecked = true;
      EXPECT_LE(b.bytesHeld(), kTotal / 2 + 2 * LogBacklog::kLargestBlock) << "written bytes are still held";
    }
  }
  EXPECT_EQ(at, kTotal);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_FALSE(b.busy());
  EXPECT_EQ(b.bytesHeld(), 0u);
  EXPECT_LT(residentBytes(), before + 16 * 1024 * 1024) << "resident before: " << before;

  // And it serves the next stall as the first.
  LogTicket t = b.append("after\n");
  EXPECT_EQ(t, kTotal + 6);
  EXPECT_EQ(b.next(), "after\n");
  b.wrote(6);
  EXPECT_EQ(b.bytesHeld(), 0u);
}

}  // namespace
}  // namespace tovrin
