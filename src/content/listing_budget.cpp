#include "content/listing_budget.h"

#include <unistd.h>

namespace tovrin {

size_t ListingBudget::defaultLimit() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  // Without an answer listings keep to their fixed windows.
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<size_t>(pages) / 16 * static_cast<size_t>(page);
}

ListingBudget& ListingBudget::process() {
  static ListingBudget budget(defaultLimit());
  return budget;
}

bool ListingBudget::take(size_t n) {
  size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

bool ListingBudget::Share::cover(size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_.take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void ListingBudget::Share::shrinkTo(size_t bytes) {
  if (bytes >= held_) return;
  budget_.give(held_ - bytes);
  held_ = bytes;
}

}  // namespace tovrin
