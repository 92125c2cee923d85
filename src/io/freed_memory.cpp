#include "io/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "io/frame_pool.h"

namespace tovrin {

namespace {

using Clock = std::chrono::steady_clock;

// When a loop last began to give memory back, in Clock ticks; shared by the
// loops so that after a burst that ended on all of them one gives back for
// all.
std::atomic<int64_t> lastGiveBack{INT64_MIN / 2};

}  // namespace

void fixAllocatorThresholds() {
  // Setting either threshold also stops glibc from raising both of them as
  // large blocks are freed.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorMapThreshold));
}

void FreedMemory::idle() {
  if (step_ == Step::Frames) {
    step_ = Step::Heaps;
    releaseKeptFrames();
    return;
  }
  step_ = Step::None;
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t idleTicks = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(kIdleMs)).count();
  int64_t last = lastGiveBack.load(std::memory_order_relaxed);
  if (now - last < idleTicks) return;
  if (!lastGiveBack.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // Walks every arena's free chunks and returns their whole pages; what is
  // still in use stays where it is. It takes each arena's lock in turn, so a
  // loop that is busy meanwhile waits at most for its own arena's walk.
  ::malloc_trim(0);
}

}  // namespace tovrin
