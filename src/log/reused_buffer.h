#pragma once
// The rule for a string kept between uses (a thread's line or message, a
// batch of lines): it keeps its capacity for the next use up to 64 KiB, which
// every usual line fits; one that grew past that for a rare long line gives
// it all back after use, so that one burst does not stay held by a thread.
#include <cstddef>
#include <string>

namespace tovrin {

inline constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

inline void releaseIfGrown(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferCapacity) std::string().swap(buffer);
}

}  // namespace tovrin
