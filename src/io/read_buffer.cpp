#include "io/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tovrin {

namespace {

// ThreadSanitizer follows mmap and munmap but not mremap: pages that mremap
// moves keep the shadow of their earlier use, which it then reports as races
// between connections. Under it, a mapping grows by copying instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kRemap = false;
#else
constexpr bool kRemap = true;
#endif
#else
constexpr bool kRemap = true;
#endif

size_t pageSize() {
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

size_t roundUpToPage(size_t n) {
  const size_t page = pageSize();
  return (n + page - 1) / page * page;
}

thread_local size_t growthLimit = SIZE_MAX;

}  // namespace

void ReadBuffer::limitGrowthOnThisThread(size_t bytes) { growthLimit = bytes; }

void ReadBuffer::append(const char* bytes, size_t n) {
  if (n == 0) return;
  if (n > capacity_ - size_) reserve(size_ + n);
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

void ReadBuffer::consume(size_t n) {
  n = std::min(n, size_);
  if (n == size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void ReadBuffer::release() {
  if (data_ != nullptr) {
    if (mapped()) ::munmap(data_, capacity_);
    else
      std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void ReadBuffer::trim() {
  if (size_ == 0) {
    release();
    return;
  }
  if (!mapped()) return;
  const size_t fit = size_ < kMapThreshold ? size_ : roundUpToPage(size_);
  if (fit < capacity_) moveTo(fit);
}

void ReadBuffer::reserve(size_t need) {
  if (need > growthLimit) throw std::bad_alloc();
  // A quarter more than now at the least, so that a block arriving in reads
  // of 64 KiB is copied (or remapped) a handful of times, never byte by byte.
  size_t capacity = std::max(need, capacity_ + capacity_ / 4);
  if (capacity >= kMapThreshold) capacity = roundUpToPage(capacity);
  moveTo(capacity);
}

// Puts the bytes held into storage of exactly `capacity` bytes: malloc'd
// below kMapThreshold, mapped from it on.
void ReadBuffer::moveTo(size_t capacity) {
  const bool map = capacity >= kMapThreshold;
  const bool wasMapped = mapped();
  if (map && wasMapped && kRemap) {
    void* p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  } else if (!map && !wasMapped) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  } else {
    char* p;
    if (map) {
      void* m = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) throw std::bad_alloc();
      p = static_cast<char*>(m);
    } else {
      p = static_cast<char*>(std::malloc(capacity));
      if (p == nullptr) throw std::bad_alloc();
    }
    if (size_ > 0) std::memcpy(p, data_, size_);
    if (wasMapped) ::munmap(data_, capacity_);
    else
      std::free(data_);
    data_ = p;
  }
  capacity_ = capacity;
}

}  // namespace tovrin
