#pragma once
// Bytes that many holders together may take of the process's memory: a
// limit, the total held, and each holder's share, given back when it ends.
// What each budget is for, and its limit, is said where it is made (the
// header blocks that have not ended, the names of large listings).
#include <atomic>
#include <cstddef>

namespace tovrin {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The machine's physical memory divided by `divisor`, read when called;
  // `unknown` when the system does not say.
  static size_t physicalMemoryPart(size_t divisor, size_t unknown);

  size_t limit() const { return limit_; }
  // Bytes held right now.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes `n` bytes more; false, taking nothing, when the total would pass
  // the limit.
  bool take(size_t n);
  void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  // What one holder holds of the budget, given back when it ends.
  class Share {
   public:
    explicit Share(MemoryBudget& budget) : budget_(budget) {}
    ~Share() { release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    size_t held() const { return held_; }
    // Makes the share at least `bytes`, taking only what it does not hold
    // yet; false when the budget cannot give that much (the share then stays
    // as it was).
    bool cover(size_t bytes);
    // Gives back what the share holds beyond `bytes`.
    void shrinkTo(size_t bytes) {
      if (bytes >= held_) return;
      budget_.give(held_ - bytes);
      held_ = bytes;
    }
    // A share that holds nothing (nearly every request's) touches no shared
    // counter at all.
    void release() { shrinkTo(0); }

   private:
    MemoryBudget& budget_;
    size_t held_ = 0;
  };

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace tovrin
