/*
 * Lower-cases UTF-8 text in one pass: ASCII bytes take a short path, while other sequences are
 * decoded, mapped through a sorted table of runs and encoded again. The caller's buffer is filled
 * as far as it goes while the full length is still counted, so lowerCase can guess a size and
 * repeat the work only when the guess was too small.
 */
#include "content/lower_case.h"

#include <algorithm>
#include <cstdint>

#include "http/ascii.h"

namespace tovrin {

namespace {

// Maps first, first + stride and so on up to last by adding delta. With first 0x100, stride 2 and
// delta 1, 0x102 becomes 0x103 while 0x101 stays as it is.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  int32_t stride;
};

// Runs must ascend by first and not overlap, or the binary search in lowerCodePoint picks the
// wrong one.
constexpr LowerRun kLowerRuns[] = {
#include "content/lower_case_table.inc"
};

char32_t lowerCodePoint(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(asciiLower(static_cast<char>(cp)));
  // The last run that starts at or before cp is the only one that can hold it.
  const LowerRun* it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                                        [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *(it - 1);
  if (cp > run.last || (cp - run.first) % static_cast<char32_t>(run.stride) != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta);
}

// Decodes one well-formed UTF-8 sequence at the start of s; 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included), so that such bytes are left as they are.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty s; the loop in lowerCaseInto ensures that.
  unsigned char b0 = byte(0);
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The minimum catches overlong forms: E0 9F BF decodes to 0x7FF, below the 0x800 that three
  // bytes require.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

std::size_t lowerCaseInto(std::string_view text, std::span<char> out) {
  std::size_t need = 0;
  // Counts bytes past the end of out too, which makes need the full length.
  auto put = [&](const char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++need)
      if (need < out.size()) out[need] = bytes[i];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      char c = asciiLower(static_cast<char>(b));
      put(&c, 1);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decodeUtf8(text.substr(i), cp);
    // Skips just one byte, so a valid sequence right after a stray byte is still mapped.
    if (len == 0) {
      put(&text[i], 1);
      ++i;
      continue;
    }
    char enc[4];
    put(enc, encodeUtf8(lowerCodePoint(cp), enc));
    i += len;
  }
  return need;
}

std::string lowerCase(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t need = lowerCaseInto(text, out);
  // A mapped character can take more bytes than its original: U+023A has two, its lower case
  // U+2C65 three.
  if (need > out.size()) {
    out.resize(need);
    lowerCaseInto(text, out);
  } else {
    out.resize(need);
  }
  return out;
}

}  // namespace tovrin
