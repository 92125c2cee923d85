// HTTP dates against arbitrary text: a date that parses, in any of the three
// forms, formats back as a 29-character IMF-fixdate that parses to the same
// second, whatever year the two-digit years are placed around.
//
// Input: the text of a date header.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "http/http_date.h"

namespace {

void checkRoundTrip(std::optional<time_t> t) {
  if (!t) return;
  std::string text = tovrin::formatHttpDate(*t);
  FUZZ_CHECK(text.size() == 29);
  std::optional<time_t> back = tovrin::parseHttpDate(text);
  FUZZ_CHECK(back && *back == *t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrin::fuzz;
  ExactCopy copy(asText(data, size));
  std::string_view text = copy.view();

  checkRoundTrip(tovrin::parseHttpDate(text));
  for (int year : {1970, 2026, 2099}) checkRoundTrip(tovrin::parseHttpDate(text, year));
  return 0;
}
