// The log backlog's bookkeeping: bytes leave in the order they were queued,
// however the writes split them, and each waiting caller is told exactly when
// its last byte has left.
#include "log/log_backlog.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrin
