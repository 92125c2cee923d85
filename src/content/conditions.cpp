#include "content/conditions.h"

#include <optional>
#include <string_view>

#include "http/ascii.h"
#include "http/http_date.h"

namespace tovrin {

namespace {

bool isGetOrHead(const Request& r) { return r.isHead || std::string_view(r.method) == "GET"; }

// The first field line's value, or nothing when the header is absent or empty.
std::optional<std::string_view> nonEmptyValue(const Request& r, std::string_view name) {
  const std::string* v = r.header.get(name);
  if (v == nullptr || v->empty()) return std::nullopt;
  return std::string_view(*v);
}

bool isEtagChar(unsigned char c) { return c == '!' || (c >= '#' && c != 0x7F); }

// The length of the entity tag (W/"..." or "...") at the start of s, or 0
// when s does not begin with one.
size_t entityTagLength(std::string_view s) {
  size_t i = 0;
  if (s.substr(0, 2) == "W/") i = 2;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!isEtagChar(c)) return 0;
  }
  return 0;  // no closing quote
}

enum class ListEnd { Star, Exhausted };

// Reads an entity-tag list from left to right. No tag can match ours (we have
// none), so the only thing the list can tell is whether it reaches "*" before
// it ends, either at its end or at the first entry that is neither "*" nor a
// tag.
ListEnd scanEntityTagList(std::string_view list) {
  size_t i = 0;
  for (;;) {
    while (i < list.size() && (isOwsOrLineEnd(static_cast<unsigned char>(list[i])) || list[i] == ',')) ++i;
    if (i == list.size()) return ListEnd::Exhausted;
    if (list[i] == '*') return ListEnd::Star;
    size_t n = entityTagLength(list.substr(i));
    if (n == 0) return ListEnd::Exhausted;
    i += n;  // compared with our own tag, which it never matches
  }
}

// If-Match: "*" passes; a list of tags never matches ours.
Condition checkIfMatch(const Request& r) {
  auto v = nonEmptyValue(r, "If-Match");
  if (!v) return Condition::None;
  return scanEntityTagList(*v) == ListEnd::Star ? Condition::True : Condition::False;
}

// If-None-Match: "*" fails (the file exists); tags never match, so pass.
Condition checkIfNoneMatch(const Request& r) {
  auto v = nonEmptyValue(r, "If-None-Match");
  if (!v) return Condition::None;
  return scanEntityTagList(*v) == ListEnd::Star ? Condition::False : Condition::True;
}

// The date of a date condition, when the header is there, the file's time is
// known and the value reads as an HTTP date.
std::optional<time_t> conditionDate(const Request& r, std::string_view name, const timespec& modTime) {
  const std::string* v = r.header.get(name);
  if (v == nullptr || !hasModTime(modTime)) return std::nullopt;
  return parseHttpDate(*v);
}

Condition checkIfUnmodifiedSince(const Request& r, const timespec& modTime) {
  auto date = conditionDate(r, "If-Unmodified-Since", modTime);
  if (!date) return Condition::None;
  return modTime.tv_sec <= *date ? Condition::True : Condition::False;
}

// Whether "Range" is to be honoured under "If-Range" (GET and HEAD only).
bool rangeStillApplies(const Request& r, const timespec& modTime) {
  if (!isGetOrHead(r)) return true;
  auto v = nonEmptyValue(r, "If-Range");
  if (!v) return true;
  std::string_view value = *v;
  size_t lead = 0;
  while (lead < value.size() && isOwsOrLineEnd(static_cast<unsigned char>(value[lead]))) ++lead;
  if (entityTagLength(value.substr(lead)) != 0) return false;  // a tag, which never matches ours
  if (!hasModTime(modTime)) return false;
  auto date = parseHttpDate(value);
  return date && *date == modTime.tv_sec;
}

}  // namespace

bool hasModTime(const timespec& modTime) { return modTime.tv_sec != 0 || modTime.tv_nsec != 0; }

Condition checkIfModifiedSince(const Request& request, const timespec& modTime) {
  if (!isGetOrHead(request)) return Condition::None;
  auto date = conditionDate(request, "If-Modified-Since", modTime);
  if (!date) return Condition::None;
  return modTime.tv_sec <= *date ? Condition::False : Condition::True;
}

// Every field evaluateConditions reads. Rule: a field it reads is named here
// too, or a request with only that field would skip it.
constexpr uint64_t kConditionFields = Header::nameBit("If-Match") | Header::nameBit("If-Unmodified-Since") |
                                      Header::nameBit("If-None-Match") | Header::nameBit("If-Modified-Since") |
                                      Header::nameBit("Range") | Header::nameBit("If-Range");

ConditionOutcome evaluateConditions(const Request& request, const timespec& modTime) {
  ConditionOutcome out;
  // Most requests carry none of them: every check below would find nothing.
  if (!request.header.mayHaveAny(kConditionFields)) return out;
  Condition c = checkIfMatch(request);
  if (c == Condition::None) c = checkIfUnmodifiedSince(request, modTime);
  if (c == Condition::False) {
    out.verdict = ConditionVerdict::PreconditionFailed;
    return out;
  }

  switch (checkIfNoneMatch(request)) {
    case Condition::False:
      out.verdict = isGetOrHead(request) ? ConditionVerdict::NotModified : ConditionVerdict::PreconditionFailed;
      return out;
    case Condition::True: break;  // If-Modified-Since is not consulted beside a passing If-None-Match
    case Condition::None:
      if (checkIfModifiedSince(request, modTime) == Condition::False) {
        out.verdict = ConditionVerdict::NotModified;
        return out;
      }
      break;
  }

  const std::string* range = request.header.get("Range");
  if (range != nullptr && !range->empty() && rangeStillApplies(request, modTime)) out.range = *range;
  return out;
}

}  // namespace tovrin
