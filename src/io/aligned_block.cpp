#include "io/aligned_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tovrin {

void* mapAlignedBlock(std::size_t bytes) {
  // Twice the size, so that an aligned block lies inside; the rest goes
  // back at once.
  void* raw = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + bytes - 1) & ~(bytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + 2 * bytes;
  if (end > aligned + bytes) ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  return reinterpret_cast<void*>(aligned);
}

void unmapAlignedBlock(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace tovrin
