/*
 * Reserves bytes by compare-and-swap on one atomic total, so concurrent takers cannot together
 * pass the limit; a share asks only for its growth.
 */
#include "base/memory_budget.h"

#include <unistd.h>

namespace tovrin {

size_t MemoryBudget::physicalMemoryPart(size_t divisor, size_t unknown) {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return unknown;
  return static_cast<size_t>(pages) / divisor * static_cast<size_t>(page);
}

bool MemoryBudget::take(size_t n) {
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    // Unlike now + n, limit_ - n cannot wrap, because the first test has ruled out n > limit_.
    if (n > limit_ || now > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::Share::cover(size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

}  // namespace tovrin
