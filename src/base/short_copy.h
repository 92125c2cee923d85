#pragma once
// Copies of a few bytes whose count is known only at run time, in line: the
// pieces of a request's log line (a time prefix, a peer address, a method, a
// path) are mostly under 32 bytes, and a call of memcpy for each costs more
// than the copy. Up to 32 bytes are copied as two overlapping words of the
// largest size that fits (each half loaded before either is stored, so the
// two may cover the same bytes twice); anything longer goes to memcpy.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovrin {

namespace detail {
// The first and the last `Width` bytes of n (Width <= n <= 2 * Width).
template <size_t Width>
[[gnu::always_inline]] inline void copyTwoWords(char* dst, const char* src, size_t n) {
  char head[Width], tail[Width];
  std::memcpy(head, src, Width);
  std::memcpy(tail, src + n - Width, Width);
  std::memcpy(dst, head, Width);
  std::memcpy(dst + n - Width, tail, Width);
}
}  // namespace detail

// `dst` and `src` do not overlap.
[[gnu::always_inline]] inline void copyShort(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    if (n > 32) std::memcpy(dst, src, n);
    else
      detail::copyTwoWords<16>(dst, src, n);
  } else if (n >= 8) {
    detail::copyTwoWords<8>(dst, src, n);
  } else if (n >= 4) {
    detail::copyTwoWords<4>(dst, src, n);
  } else {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

}  // namespace tovrin
