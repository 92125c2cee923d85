#pragma once
// The bytes that all directory listings of the process together may hold
// beyond their fixed windows. A listing whose names do not fit its window
// reads the directory once more for every window of names; with room from
// this budget it takes all the names left at once instead, and reads the
// directory only once more. Under the budget nothing else changes; when it
// has no room left, listings read in fixed windows as they would without it.
#include <cstddef>

#include "base/memory_budget.h"

namespace tovrin {

class ListingBudget : public MemoryBudget {
 public:
  using MemoryBudget::MemoryBudget;

  // A sixteenth of the machine's physical memory, read when called; without
  // an answer listings keep to their fixed windows.
  static size_t defaultLimit() { return physicalMemoryPart(16, 0); }
  // The budget of the listings the site serves, made with defaultLimit() at
  // its first use.
  static ListingBudget& process();
};

}  // namespace tovrin
