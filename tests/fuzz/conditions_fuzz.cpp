// The conditional request headers against arbitrary values and file times:
// no crash, no read out of bounds, and an outcome the file reply can act on
// (the "Range" left to honour is the request's own, and only beside Continue).
//
// Input, line by line: the method; the file's modification time as seconds
// and an optional "." and nanoseconds; then header fields "Name: value".
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "content/conditions.h"
#include "fuzz_check.h"

namespace {

int64_t readNumber(std::string_view s, size_t& pos) {
  bool negative = pos < s.size() && s[pos] == '-';
  if (negative) ++pos;
  int64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    int d = s[pos++] - '0';
    if (v > (INT64_MAX - d) / 10) return negative ? INT64_MIN : INT64_MAX;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin;
  using namespace tovrin::fuzz;
  std::string_view input = asText(data, size);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos <= input.size()) {
    size_t lf = input.find('\n', pos);
    if (lf == std::string_view::npos) lf = input.size();
    lines.push_back(input.substr(pos, lf - pos));
    pos = lf + 1;
  }
  if (lines.size() < 2) return 0;

  Request r;
  r.method = std::string(lines[0]);
  r.isHead = r.method == "HEAD";  // as the parser decides it
  timespec modTime{};
  size_t at = 0;
  modTime.tv_sec = static_cast<time_t>(readNumber(lines[1], at));
  if (at < lines[1].size() && lines[1][at] == '.') {
    ++at;
    modTime.tv_nsec = static_cast<long>(readNumber(lines[1], at) % 1000000000);
    if (modTime.tv_nsec < 0) modTime.tv_nsec = -modTime.tv_nsec;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.add(lines[i].substr(0, colon), value);
  }

  ConditionOutcome out = evaluateConditions(r, modTime);
  if (out.verdict != ConditionVerdict::Continue) {
    FUZZ_CHECK(out.range.empty());
  } else if (!out.range.empty()) {
    FUZZ_CHECK(out.range == r.header.value("Range"));
  }
  ConditionOutcome again = evaluateConditions(r, modTime);
  FUZZ_CHECK(again.verdict == out.verdict && again.range == out.range);

  Condition ims = checkIfModifiedSince(r, modTime);
  if (r.method != "GET" && r.method != "HEAD") FUZZ_CHECK(ims == Condition::None);
  if (!hasModTime(modTime)) FUZZ_CHECK(ims == Condition::None);
  return 0;
}
