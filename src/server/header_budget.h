#pragma once
// The bytes that all connections of a server together may hold of header
// blocks that have not ended yet. Each such block is bounded on its own
// (1052672 bytes), but not their number: enough clients that send most of a
// block and then wait would take the process's memory. Under the budget
// nothing changes; a connection whose next read would take the total past it
// is refused as if its own block were too large.
#include <atomic>
#include <cstddef>

namespace tovrin {

class HeaderBudget {
 public:
  explicit HeaderBudget(size_t limit) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // A quarter of the machine's physical memory, read when called.
  static size_t defaultLimit();

  // Bytes held by unfinished header blocks right now.
  size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes `n` bytes more; false, taking nothing, when the total would pass
  // the limit.
  bool take(size_t n);
  void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  // What one header block holds of the budget, given back when it ends.
  class Share {
   public:
    explicit Share(HeaderBudget& budget) : budget_(budget) {}
    ~Share() { release(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Makes the share `bytes`, taking only what it does not hold yet; false
    // when the budget cannot give that much (the share then stays as it was).
    bool cover(size_t bytes);
    // Nearly every request arrives whole and holds nothing: it then touches
    // no shared counter at all.
    void release() {
      if (held_ == 0) return;
      budget_.give(held_);
      held_ = 0;
    }

   private:
    HeaderBudget& budget_;
    size_t held_ = 0;
  };

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace tovrin
