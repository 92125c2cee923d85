#include "io/read_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin {
namespace {

// Bytes whose value depends on their position, so a byte lost, doubled or
// moved by a growth or a consume shows.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

constexpr size_t kPage = 4096;

TEST(ReadBuffer, GrowsAcrossTheMapThresholdKeepingEveryByteAndAQuarterAtMost) {
  // Pieces as reads bring them: small ones, then up to 64 KiB, past 1 MiB.
  for (size_t piece : {size_t{1000}, size_t{4096}, size_t{65536}, size_t{65537}}) {
    SCOPED_TRACE(piece);
    ReadBuffer b;
    size_t total = 0;
    while (total < 1100000) {
      b.append(pattern(total, piece).data(), piece);
      total += piece;
      ASSERT_EQ(b.size(), total);
      // Storage never more than a quarter above the bytes held (and the
      // rounding to a page of a mapping).
      EXPECT_LE(b.capacity(), total + total / 4 + kPage);
    }
    EXPECT_EQ(b.view(), pattern(0, total));
  }
}

TEST(ReadBuffer, ConsumeKeepsTheRestAndTrimGivesBackWhatItNoLongerNeeds) {
  struct Case {
    size_t held;
    size_t consumed;
  };
  const std::vector<Case> cases = {{300, 100}, {300, 300}, {500000, 1000}, {500000, 499000}, {500000, 500000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " held, " + std::to_string(c.consumed) + " consumed");
    ReadBuffer b;
    b.append(pattern(0, c.held).data(), c.held);
    b.consume(c.consumed);
    EXPECT_EQ(b.view(), pattern(c.consumed, c.held - c.consumed));
    const size_t before = b.capacity();
    b.trim();
    EXPECT_EQ(b.view(), pattern(c.consumed, c.held - c.consumed));
    const size_t rest = c.held - c.consumed;
    if (rest == 0) {
      EXPECT_EQ(b.capacity(), 0u);  // an empty buffer keeps no storage
    } else if (before >= ReadBuffer::kMapThreshold) {
      EXPECT_LE(b.capacity(), std::max(rest, ReadBuffer::kMapThreshold) + kPage);
    } else {
      EXPECT_EQ(b.capacity(), before);  // small storage stays for what follows
    }
    // It still takes bytes after a trim.
    b.append("xyz", 3);
    EXPECT_EQ(b.view(), pattern(c.consumed, rest) + "xyz");
  }
}

TEST(ReadBuffer, AssignReplacesAndReleaseEmpties) {
  ReadBuffer b;
  b.append(pattern(0, 200000).data(), 200000);
  b.assign("abc", 3);
  EXPECT_EQ(b.view(), "abc");
  b.assign(nullptr, 0);
  EXPECT_TRUE(b.empty());
  b.append(pattern(7, 300000).data(), 300000);
  b.release();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  b.append("z", 1);
  EXPECT_EQ(b.view(), "z");
}

}  // namespace
}  // namespace tovrin
