#include "content/ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin {
namespace {

struct RangeCase {
  std::string value;
  int64_t size;
  RangeVerdict verdict;
  std::vector<ByteRange> ranges;
};

std::string commas(size_t n) { return std::string(n, ','); }

std::string describe(const RangeSelection& s) {
  std::string out = std::to_string(static_cast<int>(s.verdict)) + ":";
  for (const ByteRange& r : s.ranges) out += " " + std::to_string(r.start) + "+" + std::to_string(r.length);
  return out;
}

constexpr auto Whole = RangeVerdict::WholeFile;
constexpr auto Ranges = RangeVerdict::Ranges;
constexpr auto Invalid = RangeVerdict::Invalid;
constexpr auto NoOverlap = RangeVerdict::NoOverlap;

TEST(RangeSelection, FollowsEveryRule) {
  const std::vector<RangeCase> cases = {
      // Plain and open ranges on a 10-byte file.
      {"bytes=0-4", 10, Ranges, {{0, 5}}},
      {"bytes=-3", 10, Ranges, {{7, 3}}},
      {"bytes=8-", 10, Ranges, {{8, 2}}},
      {"bytes=5-100", 10, Ranges, {{5, 5}}},
      {"bytes=9-9", 10, Ranges, {{9, 1}}},
      {"bytes=0-0", 10, Ranges, {{0, 1}}},
      {"bytes=-10", 10, Ranges, {{0, 10}}},
      {"bytes=-20", 10, Ranges, {{0, 10}}},
      // Several, in the order asked for, overlapping allowed while they fit.
      {"bytes=0-1,4-5", 10, Ranges, {{0, 2}, {4, 2}}},
      {"bytes=4-5,0-1", 10, Ranges, {{4, 2}, {0, 2}}},
      {"bytes=0-2,1-3", 10, Ranges, {{0, 3}, {1, 3}}},
      {"bytes=0-1,-2", 10, Ranges, {{0, 2}, {8, 2}}},
      // A part that misses the file is dropped when another one hits it.
      {"bytes=0-1,20-30", 10, Ranges, {{0, 2}}},
      {"bytes=-0,2-3", 10, Ranges, {{2, 2}}},
      // Nothing overlaps a non-empty file.
      {"bytes=10-20", 10, NoOverlap, {}},
      {"bytes=10-", 10, NoOverlap, {}},
      {"bytes=-0", 10, NoOverlap, {}},
      {"bytes=10-x", 10, NoOverlap, {}},  // skipped before its end is read
      {"bytes=10-20,,30-", 10, NoOverlap, {}},
      // An empty file: missing parts leave the header ignored.
      {"bytes=0-0", 0, Whole, {}},
      {"bytes=-5", 0, Whole, {}},
      {"bytes=-0", 0, Whole, {}},
      {"bytes=0-", 0, Whole, {}},
      // Empty values and empty parts.
      {"", 10, Whole, {}},
      {"bytes=", 10, Whole, {}},
      {"bytes=,,,", 10, Whole, {}},
      {"bytes= , \t,", 10, Whole, {}},
      {"bytes=,0-1,", 10, Ranges, {{0, 2}}},
      // Blank, tab, CR and LF are trimmed around parts and numbers.
      {"bytes= 0 - 4 ", 10, Ranges, {{0, 5}}},
      {"bytes=\t1-2\r\n,\n3-4", 10, Ranges, {{1, 2}, {3, 2}}},
      {"bytes=- 3", 10, Ranges, {{7, 3}}},
      // Ranges adding up to more than the file: the whole file.
      {"bytes=0-,0-", 10, Whole, {}},
      {"bytes=0-5,5-9", 10, Whole, {}},
      {"bytes=0-4,5-9", 10, Ranges, {{0, 5}, {5, 5}}},
      {"bytes=-6,-5", 10, Whole, {}},
      // The prefix must be exactly "bytes=".
      {"items=0-1", 10, Invalid, {}},
      {"Bytes=0-1", 10, Invalid, {}},
      {"bytes =0-1", 10, Invalid, {}},
      {" bytes=0-1", 10, Invalid, {}},
      {"bytes", 10, Invalid, {}},
      // Invalid parts.
      {"bytes=5", 10, Invalid, {}},
      {"bytes=3-1", 10, Invalid, {}},
      {"bytes=x-2", 10, Invalid, {}},
      {"bytes=1-x", 10, Invalid, {}},
      {"bytes=-", 10, Invalid, {}},
      {"bytes=--3", 10, Invalid, {}},
      {"bytes=-x", 10, Invalid, {}},
      {"bytes=1 2-3", 10, Invalid, {}},
      {"bytes=1-2 3", 10, Invalid, {}},
      {"bytes=0x1-2", 10, Invalid, {}},
      {"bytes=++1-2", 10, Invalid, {}},
      {"bytes=+-1", 10, Invalid, {}},
      {"bytes=1--1", 10, Invalid, {}},
      // The first invalid part decides, even after good ones.
      {"bytes=0-1,5", 10, Invalid, {}},
      {"bytes=20-30,x-", 10, Invalid, {}},
      // A leading plus sign is accepted on every number.
      {"bytes=+5-", 10, Ranges, {{5, 5}}},
      {"bytes=+1-+2", 10, Ranges, {{1, 2}}},
      {"bytes=-+3", 10, Ranges, {{7, 3}}},
      // Signed 64 bits: the largest value is a number, one more is not.
      {"bytes=0-9223372036854775807", 10, Ranges, {{0, 10}}},
      {"bytes=0-9223372036854775808", 10, Invalid, {}},
      {"bytes=9223372036854775808-", 10, Invalid, {}},
      {"bytes=-9223372036854775808", 10, Invalid, {}},
      {"bytes=-9223372036854775807", 10, Ranges, {{0, 10}}},
      {"bytes=0-99999999999999999999999", 10, Invalid, {}},
      {"bytes=9223372036854775807-", 10, NoOverlap, {}},
      // Large files keep 64-bit offsets.
      {"bytes=5000000000-5000000009", 6000000000, Ranges, {{5000000000, 10}}},
      {"bytes=-1", 6000000000, Ranges, {{5999999999, 1}}},
  };
  for (const RangeCase& c : cases) {
    RangeSelection got = selectRanges(c.value, c.size);
    EXPECT_EQ(got.verdict, c.verdict) << '"' << c.value << "\" size " << c.size << " got " << describe(got);
    EXPECT_EQ(got.ranges, c.ranges) << '"' << c.value << "\" size " << c.size << " got " << describe(got);
  }
}

TEST(RangeSelection, AcceptsTwoHundredPartsAndIgnoresMore) {
  const std::vector<RangeCase> cases = {
      {"bytes=0-0" + commas(199), 10, Ranges, {{0, 1}}},
      {"bytes=0-0" + commas(200), 10, Whole, {}},
      // Counted before anything is read: an invalid part is not even seen.
      {"bytes=x" + commas(200), 10, Whole, {}},
      {"bytes=x" + commas(199), 10, Invalid, {}},
  };
  for (const RangeCase& c : cases) {
    RangeSelection got = selectRanges(c.value, c.size);
    EXPECT_EQ(got.verdict, c.verdict) << c.value.size() << " bytes";
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

TEST(RangeSelection, ErrorTextsAndContentRanges) {
  EXPECT_EQ(rangeErrorText(RangeVerdict::Invalid), "invalid range");
  EXPECT_EQ(rangeErrorText(RangeVerdict::NoOverlap), "invalid range: failed to overlap");
  EXPECT_EQ(rangeErrorText(RangeVerdict::Ranges), "");
  EXPECT_EQ(contentRangeText({0, 5}, 10), "bytes 0-4/10");
  EXPECT_EQ(contentRangeText({7, 3}, 10), "bytes 7-9/10");
  EXPECT_EQ(contentRangeText({5000000000, 1}, 6000000000), "bytes 5000000000-5000000000/6000000000");
  EXPECT_EQ(unsatisfiedContentRange(10), "bytes */10");
}

}  // namespace
}  // namespace tovrin
