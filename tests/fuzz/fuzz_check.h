#pragma once
// What the fuzz targets share: a property check that stops the run with a
// message (libFuzzer keeps the input that broke it), and copies of input
// slices into buffers of exactly their size, so that reading one byte past
// a slice trips AddressSanitizer instead of reading the neighbouring bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "property violated: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace tovrin::fuzz {

class ExactCopy {
 public:
  explicit ExactCopy(std::string_view bytes) : buf_(new char[bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(buf_.get(), bytes.data(), size_);
  }
  std::string_view view() const { return {buf_.get(), size_}; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_;
};

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

}  // namespace tovrin::fuzz
