/*
 * Creates the process-wide budget on first call; later calls share it.
 */
#include "content/listing_budget.h"

namespace tovrin {

ListingBudget& ListingBudget::process() {
  static ListingBudget budget(defaultLimit());
  return budget;
}

}  // namespace tovrin
