#pragma once
// HTTP dates: written in the IMF-fixdate form, always UTC.
#include <ctime>
#include <string>

namespace tovrin {

// "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
std::string formatHttpDate(time_t t);

// The current time in IMF-fixdate, worked out once per second per thread.
const std::string& currentHttpDate();

}  // namespace tovrin
