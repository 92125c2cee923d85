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
// reuse (io/frame_pool.h) go back before them.
#include <cstddef>

namespace tovrin {

// Blocks of this size and more get a mapping of their own, whatever was
// freed before. It is glibc's own starting value, so a process that never
// allocates such blocks behaves as it did.
constexpr size_t kAllocatorMapThreshold = 128 * 1024;

// Fixes the allocator's thresholds for the life of the process. Called before
// the event loops start; calling it again changes nothing.
void fixAllocatorThresholds();

// An event loop's part in giving memory back, in two steps once the loop has
// had nothing to do since it worked: after kFramesIdleMs, what the loop kept
// for its next requests (the frames of its frame pool and the chunks they
// were cut from, io/frame_pool.h; the event loop adds its empty blocks of
// root frames); after kIdleMs, the free pages of the allocator's heaps.
class FreedMemory {
 public:
  // The first step is cheap and its own: it unmaps what the loop itself
  // holds, and a loop that waits this long between requests was not busy.
  // So it comes soon after a burst, well before anyone looks at the
  // process's memory.
  static constexpr int kFramesIdleMs = 100;
  // How long a loop has had nothing to do before it gives the heaps' free
  // pages back, a walk of every arena.
  static constexpr int kIdleMs = 1000;

  // The loop handled something this turn: when it next stays idle, it gives
  // memory back.
  void worked() { step_ = Step::Frames; }
  // How long the loop waits for its next step while idle; -1 when it has
  // none left.
  int idleWaitMs() const {
    switch (step_) {
      case Step::Frames: return kFramesIdleMs;
      case Step::Heaps: return kIdleMs - kFramesIdleMs;
      case Step::None: break;
    }
    return -1;
  }
  // The next step is the first: what the loop kept for its requests.
  bool framesNext() const { return step_ == Step::Frames; }
  // The loop has waited idleWaitMs() with nothing to do: takes the next
  // step. The first gives back the calling thread's kept frames. The second
  // gives every arena's free pages back to the system, unless another loop
  // has begun to within the last kIdleMs, which was after this one's last
  // work and so covers what it freed.
  void idle();

 private:
  enum class Step : unsigned char { None, Frames, Heaps };
  Step step_ = Step::None;
};

}  // namespace tovrin
