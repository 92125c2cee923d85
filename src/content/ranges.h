#pragma once
// Selecting the byte ranges of a file that a "Range" value asks for.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  int64_t last() const { return start + length - 1; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeVerdict {
  WholeFile,  // 200 with the whole file: no range, or the header is ignored
  Ranges,     // 206 with `ranges` (one or more), in the order asked for
  Invalid,    // 416 "invalid range"
  NoOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */SIZE"
};

struct RangeSelection {
  RangeVerdict verdict = RangeVerdict::WholeFile;
  std::vector<ByteRange> ranges;  // only with Ranges
};

// At most this many comma-separated parts are read; a header with more is
// ignored, since serving it could cost more than the whole file.
inline constexpr size_t kMaxRangeParts = 200;

inline constexpr std::string_view kInvalidRangeText = "invalid range";
inline constexpr std::string_view kNoOverlapText = "invalid range: failed to overlap";

// `rangeValue` is the "Range" value left by the conditions (possibly empty),
// `size` the file's size in bytes.
RangeSelection selectRanges(std::string_view rangeValue, int64_t size);

// The text of a 416 verdict ("" for the others).
std::string_view rangeErrorText(RangeVerdict verdict);

// "bytes FIRST-LAST/SIZE": the Content-Range of one range.
std::string contentRangeText(const ByteRange& range, int64_t size);

// "bytes */SIZE": the Content-Range of a 416 for ranges that miss the file.
std::string unsatisfiedContentRange(int64_t size);

}  // namespace tovrin
