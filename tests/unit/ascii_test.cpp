// ASCII case and the byte classes of HTTP text, over every byte value: the
// C library in the "C" locale is the reference for case and digits.
#include "http/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tovrin {
namespace {

TEST(Ascii, CaseOfEveryByteIsThatOfTheCLocale) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(static_cast<unsigned char>(asciiLower(c)), std::tolower(b)) << b;
    EXPECT_EQ(static_cast<unsigned char>(asciiUpper(c)), std::toupper(b)) << b;
    EXPECT_EQ(isAsciiAlnum(static_cast<unsigned char>(b)), std::isalnum(b) != 0) << b;
  }
}

TEST(Ascii, HexDigitValueOfEveryByte) {
  const std::string_view lower = "0123456789abcdef";
  const std::string_view upper = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    int want = -1;
    if (size_t i = lower.find(c); i != std::string_view::npos) want = static_cast<int>(i);
    if (size_t i = upper.find(c); i != std::string_view::npos) want = static_cast<int>(i);
    EXPECT_EQ(hexDigitValue(static_cast<unsigned char>(b)), want) << b;
  }
}

TEST(Ascii, TokenCharsOfEveryByte) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const bool want = std::isalnum(b) != 0 || (b != 0 && marks.find(static_cast<char>(b)) != std::string_view::npos);
    EXPECT_EQ(isTokenChar(static_cast<unsigned char>(b)), want) << b;
  }
}

TEST(Ascii, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"chunked", "CHUNKED", true},
      {"Content-Length", "content-length", true},
      {"keep-alive", "Keep-Alive", true},
      {"chunked", "chunke", false},
      {"chunked", "chunkes", false},
      // Pairs that differ in bit 0x20 alone but are no letters.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\x01", "!", false},
      {"-", "\r", false},
      // Bytes above ASCII are compared as they are.
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
      {"\xC1", "\xE1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " ~ " << c.a;
  }
}

TEST(Ascii, LowerCaseLeavesBytesAboveAsciiAlone) {
  EXPECT_EQ(asciiLowerCase("No Such File OR Directory"), "no such file or directory");
  EXPECT_EQ(asciiLowerCase("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  std::string out = "HTTP";
  appendAsciiLower(out, "://Example.ORG");
  EXPECT_EQ(out, "HTTP://example.org");
}

}  // namespace
}  // namespace tovrin
