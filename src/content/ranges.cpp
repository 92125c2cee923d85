#include "content/ranges.h"

#include <algorithm>
#include <optional>

#include "http/ascii.h"

namespace tovrin {

namespace {

// A position or a suffix length: a decimal that fits in a signed 64-bit
// integer, with an optional leading "+". No valid range holds a negative
// number, so a "-" here is as invalid as any other non-digit.
std::optional<int64_t> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parseDecimal(s);
}

RangeSelection verdictOnly(RangeVerdict v) { return RangeSelection{v, {}}; }

}  // namespace

RangeSelection selectRanges(std::string_view rangeValue, int64_t size) {
  if (rangeValue.empty()) return verdictOnly(RangeVerdict::WholeFile);
  constexpr std::string_view kPrefix = "bytes=";
  if (rangeValue.substr(0, kPrefix.size()) != kPrefix) return verdictOnly(RangeVerdict::Invalid);
  std::string_view list = rangeValue.substr(kPrefix.size());

  if (static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1 > kMaxRangeParts) {
    return verdictOnly(RangeVerdict::WholeFile);
  }

  RangeSelection out;
  out.verdict = RangeVerdict::Ranges;
  bool skippedOne = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view part = trimOwsAndLineEnds(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;

    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return verdictOnly(RangeVerdict::Invalid);
    std::string_view first = trimOwsAndLineEnds(part.substr(0, dash));
    std::string_view last = trimOwsAndLineEnds(part.substr(dash + 1));

    if (first.empty()) {
      // "-N": the last N bytes.
      auto n = parseNumber(last);
      if (!n) return verdictOnly(RangeVerdict::Invalid);
      int64_t length = std::min(*n, size);
      if (length == 0) {
        skippedOne = true;  // selects no byte: as good as a range past the end
        continue;
      }
      out.ranges.push_back({size - length, length});
      continue;
    }

    auto f = parseNumber(first);
    if (!f) return verdictOnly(RangeVerdict::Invalid);
    if (*f >= size) {
      skippedOne = true;
      continue;
    }
    if (last.empty()) {
      out.ranges.push_back({*f, size - *f});
      continue;
    }
    auto l = parseNumber(last);
    if (!l || *l < *f) return verdictOnly(RangeVerdict::Invalid);
    int64_t lastByte = std::min(*l, size - 1);
    out.ranges.push_back({*f, lastByte - *f + 1});
  }

  if (out.ranges.empty()) {
    if (!skippedOne || size == 0) return verdictOnly(RangeVerdict::WholeFile);
    return verdictOnly(RangeVerdict::NoOverlap);
  }

  // Ranges that add up to more than the file cost more than sending it whole.
  int64_t remaining = size;
  for (const ByteRange& r : out.ranges) {
    if (r.length > remaining) return verdictOnly(RangeVerdict::WholeFile);
    remaining -= r.length;
  }
  return out;
}

std::string_view rangeErrorText(RangeVerdict verdict) {
  switch (verdict) {
    case RangeVerdict::Invalid: return kInvalidRangeText;
    case RangeVerdict::NoOverlap: return kNoOverlapText;
    default: return {};
  }
}

std::string contentRangeText(const ByteRange& range, int64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.last()) + "/" + std::to_string(size);
}

std::string unsatisfiedContentRange(int64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace tovrin
