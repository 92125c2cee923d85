// Range selection against arbitrary "Range" values and file sizes. Every
// range selected lies inside the file and selects at least one byte, their
// lengths add up to at most the size, at most the part limit is served, and
// the same header on the same file always gives the same selection.
//
// Input: the file size in decimal (larger values are held at 2^63 - 1), a
// line feed, then the "Range" value.
#include <cstdint>
#include <string>

#include "content/ranges.h"
#include "fuzz_check.h"

namespace {

int64_t readSize(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return INT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin;
  using namespace tovrin::fuzz;
  std::string_view input = asText(data, size);
  size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const int64_t fileSize = readSize(input.substr(0, lf));
  ExactCopy value(input.substr(lf + 1));

  RangeSelection sel = selectRanges(value.view(), fileSize);
  if (sel.verdict != RangeVerdict::Ranges) {
    FUZZ_CHECK(sel.ranges.empty());
  } else {
    FUZZ_CHECK(!sel.ranges.empty() && sel.ranges.size() <= kMaxRangeParts);
  }
  if (sel.verdict == RangeVerdict::NoOverlap) FUZZ_CHECK(fileSize > 0);
  FUZZ_CHECK(rangeErrorText(sel.verdict).empty() ==
             (sel.verdict == RangeVerdict::WholeFile || sel.verdict == RangeVerdict::Ranges));

  int64_t left = fileSize;
  for (const ByteRange& r : sel.ranges) {
    FUZZ_CHECK(r.start >= 0 && r.length >= 1);
    FUZZ_CHECK(r.start < fileSize && r.length <= fileSize - r.start);
    FUZZ_CHECK(r.length <= left);
    left -= r.length;
    std::string text = contentRangeText(r, fileSize);
    FUZZ_CHECK(text.rfind("bytes ", 0) == 0);
  }

  RangeSelection again = selectRanges(value.view(), fileSize);
  FUZZ_CHECK(again.verdict == sel.verdict && again.ranges == sel.ranges);
  return 0;
}
