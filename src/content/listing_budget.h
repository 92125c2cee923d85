#pragma once
// The bytes that all directory listings of the process together may hold
// beyond their fixed windows. A listing whose names do not fit its window
// reads the directory once more for every window of names; with room from
// this budget it takes all the names left at once instead, and reads the
// directory only once more. Under the budget nothing else changes; when it
// has no room left, listings read in fixed windows as they would without it.
#include <atomic>
#include <cstddef>

namespace tovrin {

class ListingBudget {
 public:
  explicit ListingBudget(size_t limit) : limit_(limit) {}
  ListingBudget(const ListingBudget&) = delete;
  ListingBudget& operator=(const ListingBudget&) = delete;

  // A sixteenth of the machine's physical memory, read when called.
  static size_t defaultLimit();
  // The budget of the listings the site serves, made with defaultLimit() at
  // its first use.
  static ListingBudget& process();

  size_t limit() const { return limit_; }
  // Bytes held by listings right now.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes `n` bytes more; false, taking nothing, when the total would pass
  // the limit.
  bool take(size_t n);
  void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  // What one listing holds of the budget, given back when it ends.
  class Share {
   public:
    explicit Share(ListingBudget& budget) : budget_(budget) {}
    ~Share() { release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    size_t held() const { return held_; }
    // Makes the share at least `bytes`, taking only what it does not hold
    // yet; false when the budget cannot give that much (the share then stays
    // as it was).
    bool cover(size_t bytes);
    // Gives back what the share holds beyond `bytes`.
    void shrinkTo(size_t bytes);
    void release() { shrinkTo(0); }

   private:
    ListingBudget& budget_;
    size_t held_ = 0;
  };

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace tovrin
