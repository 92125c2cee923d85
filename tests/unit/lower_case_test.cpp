#include "content/lower_case.h"

#include <gtest/gtest.h>

#include <array>

namespace tovrin {
namespace {

TEST(LowerCaseTest, SimpleUnicodeMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {".HTML", ".html"},
      {".tar.GZ", ".tar.gz"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ -> àéî
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                  // Āā -> āā (every other code point)
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                  // ΣΑ -> σα
      {"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},                  // ЁЯ -> ёя
      {"\xC4\xB0", "i"},                                         // İ -> i, one code point
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign -> k: shorter
      {"\xC8\xBA", "\xE2\xB1\xA5"},                              // Ⱥ -> ⱥ: longer
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"\xC3\x9F\xC3\xB7", "\xC3\x9F\xC3\xB7"},                  // ß and ÷ have no lower case
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // broken UTF-8 kept
      {"\xC0\x81"
       "A",
       "\xC0\x81"
       "a"},                             // overlong form kept
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate kept
  };
  for (const Case& c : cases) EXPECT_EQ(lowerCase(c.in), c.out) << c.in;
}

TEST(LowerCaseTest, ReportsTheLengthWhenTheBufferIsTooSmall) {
  std::array<char, 4> small{};
  // Ⱥ lower-cases to three bytes, so two of them need six.
  EXPECT_EQ(lowerCaseInto("\xC8\xBA\xC8\xBA", small), 6u);
  EXPECT_EQ(std::string_view(small.data(), 3), "\xE2\xB1\xA5");
  EXPECT_EQ(lowerCaseInto(".GZ", small), 3u);
  EXPECT_EQ(std::string_view(small.data(), 3), ".gz");
}

}  // namespace
}  // namespace tovrin
