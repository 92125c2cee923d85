#pragma once
// Memory that a burst of large requests or listings took goes back to the
// system once the burst is over.
//
// glibc's malloc keeps what is freed for later allocations, and two of its
// habits would make a server keep a burst's memory long after its clients
// have gone. Its threshold for giving a large block a mapping of its own
// rises to the size of every such block freed (up to 32 MiB), and its
// threshold for shrinking a heap with it: after the first 1 MiB request has
// gone, every later one comes from the heaps, which do not shrink. And a heap
// gives back only its top: a hole in its middle, where a connection's
// thousand header values lay beside what lives on, stays resident. So the
// thresholds are fixed at start (a large block is mapped and unmapped with
// its own allocation, at once), and an event loop that has been idle for a
// moment after it worked hands the free pages of every arena back
// (malloc_trim), never on a busy loop's path; the coroutine frames it kept for
// reuse (io/frame_pool.h) go back with them.
#include <cstddef>

namespace tovrin {

// Blocks of this size and more get a mapping of their own, whatever was
// freed before. It is glibc's own starting value, so a process that never
// allocates such blocks behaves as it did.
constexpr size_t kAllocatorMapThreshold = 128 * 1024;

// Fixes the allocator's thresholds for the life of the process. Called before
// the event loops start; calling it again changes nothing.
void fixAllocatorThresholds();

// An event loop's part in giving memory back.
class FreedMemory {
 public:
  // How long a loop has had nothing to do before it gives memory back.
  static constexpr int kIdleMs = 1000;

  // The loop handled something this turn: when it next stays idle for
  // kIdleMs, it gives memory back.
  void worked() { pending_ = true; }
  bool pending() const { return pending_; }
  // The loop has waited kIdleMs with nothing to do since it worked: gives
  // every arena's free pages back to the system, unless another loop has
  // begun to within the last kIdleMs, which was after this one's last work
  // and so covers what it freed.
  void idle();

 private:
  bool pending_ = false;
};

}  // namespace tovrin
