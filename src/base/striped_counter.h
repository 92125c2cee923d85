#pragma once
// A 32-bit counter that many threads add to without writing one shared cache
// line: each thread adds to a stripe of its own (threads take the stripes in
// turn as they first count), and a read sums the stripes. Adds and sums wrap
// modulo 2^32 in two's complement, exactly as one counter's adds would.
//
// A read that races with adds returns a count the counter held at some point
// during the read. A store that races with adds on other threads keeps or
// loses each of them, as with one counter; a read that races with a store
// may see some stripes before it and some after.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tovrin {

class StripedCounter {
 public:
  static constexpr size_t kStripes = 64;

  void add(uint32_t n) { stripes_[threadStripe()].n.fetch_add(n, std::memory_order_relaxed); }

  int32_t load() const {
    uint32_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.n.load(std::memory_order_relaxed);
    return static_cast<int32_t>(sum);
  }

  // Sets the count to `v`: the first stripe holds it, the others 0.
  void store(int32_t v) {
    for (size_t i = 1; i < kStripes; ++i) stripes_[i].n.store(0, std::memory_order_relaxed);
    stripes_[0].n.store(static_cast<uint32_t>(v), std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Stripe {
    std::atomic<uint32_t> n{0};
  };
  static size_t threadStripe() {
    static std::atomic<size_t> nextStripe{0};
    thread_local const size_t mine = nextStripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return mine;
  }
  Stripe stripes_[kStripes];
};

}  // namespace tovrin
