#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

// The expected instants come from the C library's own UTC conversion, so the
// table states dates, not numbers worked out by the code under test.
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

struct DateCase {
  std::string text;
  std::optional<time_t> expected;
};

constexpr int kThisYear = 2026;

TEST(HttpDateParse, ReadsTheThreeFormsAndRefusesMalformedOnes) {
  const time_t nov6 = utc(1994, 11, 6, 8, 49, 37);
  const std::vector<DateCase> cases = {
      // IMF-fixdate
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", utc(2000, 2, 29, 23, 59, 59)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      // The weekday is read for its form only.
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},
      // RFC 850
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 UTC", nov6},
      {"Sunday, 06-Nov-94 08:49:37 UT", nov6},
      {"Wednesday, 09-Sep-26 01:02:03 GMT", utc(2026, 9, 9, 1, 2, 3)},
      // asctime
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 06 08:49:37 1994", nov6},
      {"Wed Nov 16 08:49:37 1994", utc(1994, 11, 16, 8, 49, 37)},

      // Malformed IMF-fixdate
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
      {"Snd, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nvm 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun,  06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 23:59:60 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
      {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\r\n", std::nullopt},
      // Malformed RFC 850
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 EST", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT ", std::nullopt},
      {"Sunday, 31-Apr-94 08:49:37 GMT", std::nullopt},
      // Malformed asctime
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 94", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 ", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"Sun Feb 30 08:49:37 1994", std::nullopt},
      {"Sunday Nov  6 08:49:37 1994", std::nullopt},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text, kThisYear), c.expected) << '"' << c.text << '"';
  }
}

TEST(HttpDateFormat, WritesImfFixdate) {
  const std::pair<time_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {utc(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {utc(2000, 2, 29, 23, 59, 59), "Tue, 29 Feb 2000 23:59:59 GMT"},
      {utc(2026, 12, 18, 22, 34, 13), "Fri, 18 Dec 2026 22:34:13 GMT"},
      {utc(9999, 12, 31, 23, 59, 59), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {utc(10000, 1, 1, 0, 0, 0), "Sat, 01 Jan 10000 00:00:00 GMT"},  // five digits, as they come
      {utc(1, 1, 1, 0, 0, 0), "Mon, 01 Jan 0001 00:00:00 GMT"},
      {utc(-1, 12, 31, 23, 59, 59), "Fri, 31 Dec -001 23:59:59 GMT"},
      {utc(0, 1, 1, 0, 0, 0), "Sat, 01 Jan 0000 00:00:00 GMT"},
      {utc(1969, 12, 31, 23, 59, 59), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {utc(1900, 3, 1, 0, 0, 0), "Thu, 01 Mar 1900 00:00:00 GMT"},
      {utc(2100, 2, 28, 12, 0, 1), "Sun, 28 Feb 2100 12:00:01 GMT"},
      {utc(2400, 2, 29, 1, 2, 3), "Tue, 29 Feb 2400 01:02:03 GMT"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(formatHttpDate(t), text) << t;
}

// The calendar is worked out without the C library; across the four-digit
// years, at instants spread over every day, month and second of the day, it
// agrees with the library's own.
TEST(HttpDateFormat, AgreesWithTheLibraryCalendar) {
  const time_t first = utc(0, 1, 1, 0, 0, 0);
  const time_t last = utc(9999, 12, 31, 23, 59, 59);
  const time_t step = 86400 * 97 + 3671;  // walks through the weekdays and the seconds of a day
  for (time_t t = first; t <= last; t += step) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char day[8], month[8], want[64];
    std::strftime(day, sizeof day, "%a", &tm);
    std::strftime(month, sizeof month, "%b", &tm);
    std::snprintf(want, sizeof want, "%s, %02d %s %04d %02d:%02d:%02d GMT", day, tm.tm_mday, month, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(formatHttpDate(t), want) << t;
  }
}

TEST(HttpDateParse, ReadsWhatFormatHttpDateWrites) {
  for (time_t t : {time_t{0}, time_t{784111777}, time_t{951868799}, time_t{4102444800}, time_t{-86400}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t), kThisYear), t) << formatHttpDate(t);
  }
}

// A two-digit year is the one with those digits no more than 50 years after
// the current year; one that would lie further ahead is in the past century.
TEST(HttpDateParse, PlacesTwoDigitYearsRelativeToTheCurrentYear) {
  struct YearCase {
    int currentYear;
    std::string yy;
    int expectedYear;
  };
  const std::vector<YearCase> cases = {
      {2026, "26", 2026}, {2026, "76", 2076}, {2026, "77", 1977}, {2026, "99", 1999}, {2026, "00", 2000},
      {1994, "94", 1994}, {1994, "44", 2044}, {1994, "45", 1945}, {2099, "00", 2100}, {2099, "49", 2149},
      {2099, "50", 2050}, {2000, "50", 2050}, {2000, "51", 1951},
  };
  for (const YearCase& c : cases) {
    // 1 March: the same day in every year, leap or not.
    const std::string text = "Monday, 01-Mar-" + c.yy + " 12:00:00 GMT";
    EXPECT_EQ(parseHttpDate(text, c.currentYear), utc(c.expectedYear, 3, 1, 12, 0, 0))
        << text << " in " << c.currentYear;
  }
}

TEST(HttpDateParse, UsesTheClockForTheCurrentYear) {
  // Ten years back is always in the past, whatever today is.
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  const int year = tm.tm_year + 1900 - 10;
  const std::string yy = {static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10)};
  EXPECT_EQ(parseHttpDate("Monday, 01-Mar-" + yy + " 12:00:00 GMT"), utc(year, 3, 1, 12, 0, 0));
}

}  // namespace
}  // namespace tovrin
