#pragma once
// HTTP dates: written in the IMF-fixdate form, always UTC; read in all three
// forms that HTTP/1.1 recipients must accept.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

// "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
std::string formatHttpDate(time_t t);

// The current time in IMF-fixdate, worked out once per second per thread.
const std::string& currentHttpDate();

// Reads an HTTP date, trying in this order:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"   (the day may also be "06")
// The whole text must be one date: nothing before or after it, names of days
// and months in their exact case, a day that exists in its month (leap years
// counted), hours 00-23, minutes and seconds 00-59. A leap second (":60") is
// refused: time_t has no place for it and no clock of ours writes one.
// The weekday must be one of the seven names but is not checked against the
// date, since it carries nothing the date does not.
//
// RFC 850 zone: "GMT", or its synonyms "UTC" and "UT"; any other zone name is
// refused rather than guessed at, since HTTP only ever sends GMT.
// RFC 850 two-digit year: the year with those two last digits that lies at
// most 50 years after the current year and less than 50 before it, so that a
// date that would look more than 50 years in the future is taken to be in the
// past century. The window is counted in whole years.
std::optional<time_t> parseHttpDate(std::string_view text);

// The same, with the current year (four digits) given instead of read from
// the clock; the two-digit year of RFC 850 is placed relative to it.
std::optional<time_t> parseHttpDate(std::string_view text, int currentYear);

}  // namespace tovrin
