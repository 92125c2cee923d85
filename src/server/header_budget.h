#pragma once
// The bytes that all connections of a server together may hold of header
// blocks that have not ended yet. Each such block is bounded on its own
// (1052672 bytes), but not their number: enough clients that send most of a
// block and then wait would take the process's memory. Under the budget
// nothing changes; a connection whose next read would take the total past it
// is refused as if its own block were too large.
#include <cstddef>

#include "base/memory_budget.h"

namespace tovrin {

class HeaderBudget : public MemoryBudget {
 public:
  using MemoryBudget::MemoryBudget;

  // A quarter of the machine's physical memory, read when called. Without an
  // answer the budget stays out of the way; the limit per block still holds.
  static size_t defaultLimit() { return physicalMemoryPart(4, static_cast<size_t>(-1)); }
};

}  // namespace tovrin
