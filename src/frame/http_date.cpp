/*
 * Formats Unix times as GMT date text and keeps the text of the current second per thread, so
 * repeated calls within one second skip the formatting and need no lock.
 */
#include "frame/http_date.h"

#include <cstdio>

namespace tovrin {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string formatHttpDate(time_t t) {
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
  // The reference names this thread's own string, which a later call in another second overwrites,
  // so copy it to keep the text.
  return cached;
}

}  // namespace tovrin
