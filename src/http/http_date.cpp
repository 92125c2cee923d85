#include "http/http_date.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tovrin {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The pieces of a date as read, before they are checked against each other.
struct Fields {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Reads a date left to right; every step fails on the first byte that does
// not fit, and the caller requires the whole text to be used.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // Exactly `count` decimal digits.
  bool digits(size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    out = v;
    return true;
  }

  // One of `names`, compared with its case.
  template <size_t N>
  bool oneOf(const char* const (&names)[N], int& index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool month(int& out) {
    int i = 0;
    if (!oneOf(kMonths, i)) return false;
    out = i + 1;
    return true;
  }

  // "hh:mm:ss"
  bool time(Fields& f) {
    return digits(2, f.hour) && literal(":") && digits(2, f.minute) && literal(":") && digits(2, f.second);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kMonthDays[m - 1];
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian
// calendar (the usual era-based count; valid for every year we can read).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The civil date of a day counted from 1970-01-01: the inverse of
// daysFromCivil.
Civil civilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2), month, day};
}

std::optional<time_t> toTime(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  int64_t secs = daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return static_cast<time_t>(secs);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<time_t> parseImfFixdate(std::string_view text) {
  Reader r(text);
  Fields f;
  int wday = 0;
  if (r.oneOf(kDays, wday) && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") && r.month(f.month) &&
      r.literal(" ") && r.digits(4, f.year) && r.literal(" ") && r.time(f) && r.literal(" GMT") && r.atEnd()) {
    return toTime(f);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<time_t> parseRfc850(std::string_view text, int currentYear) {
  static constexpr const char* kZones[] = {"GMT", "UTC", "UT"};
  Reader r(text);
  Fields f;
  int wday = 0, yy = 0, zone = 0;
  if (!(r.oneOf(kLongDays, wday) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") && r.month(f.month) &&
        r.literal("-") && r.digits(2, yy) && r.literal(" ") && r.time(f) && r.literal(" ") && r.oneOf(kZones, zone) &&
        r.atEnd())) {
    return std::nullopt;
  }
  // Of the years ending in yy, the one in (currentYear - 50, currentYear + 50].
  int year = currentYear - currentYear % 100 + yy;
  if (year > currentYear + 50) year -= 100;
  else if (year <= currentYear - 50)
    year += 100;
  f.year = year;
  return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<time_t> parseAsctime(std::string_view text) {
  Reader r(text);
  Fields f;
  int wday = 0;
  if (!(r.oneOf(kDays, wday) && r.literal(" ") && r.month(f.month) && r.literal(" "))) return std::nullopt;
  // The day: two digits, or a blank and one digit.
  if (!(r.literal(" ") ? r.digits(1, f.day) : r.digits(2, f.day))) return std::nullopt;
  if (r.literal(" ") && r.time(f) && r.literal(" ") && r.digits(4, f.year) && r.atEnd()) return toTime(f);
  return std::nullopt;
}

int currentUtcYear() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

std::string formatHttpDate(time_t t) {
  // Years 0000 to 9999, the ones the form has four digits for: worked out
  // here rather than through gmtime, since every file reply carries one.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  const int64_t secs = static_cast<int64_t>(t);
  if (secs >= kFirst && secs <= kLast) {
    const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const int64_t inDay = secs - days * 86400;
    const Civil c = civilFromDays(days);
    const int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    auto two = [](char* p, int64_t v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    char buf[29];
    std::memcpy(buf, kDays[wday], 3);
    buf[3] = ',';
    buf[4] = ' ';
    two(buf + 5, c.day);
    buf[7] = ' ';
    std::memcpy(buf + 8, kMonths[c.month - 1], 3);
    buf[11] = ' ';
    two(buf + 12, c.year / 100);
    two(buf + 14, c.year % 100);
    buf[16] = ' ';
    two(buf + 17, inDay / 3600);
    buf[19] = ':';
    two(buf + 20, inDay / 60 % 60);
    buf[22] = ':';
    two(buf + 23, inDay % 60);
    std::memcpy(buf + 25, " GMT", 4);
    return std::string(buf, sizeof buf);
  }
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

const std::string& currentHttpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != cachedSecond) {
    cached = formatHttpDate(ts.tv_sec);
    cachedSecond = ts.tv_sec;
  }
  return cached;
}

std::optional<time_t> parseHttpDate(std::string_view text, int currentYear) {
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text, currentYear)) return t;
  return parseAsctime(text);
}

std::optional<time_t> parseHttpDate(std::string_view text) {
  // The form every current client sends needs no clock.
  if (auto t = parseImfFixdate(text)) return t;
  return parseHttpDate(text, currentUtcYear());
}

}  // namespace tovrin
