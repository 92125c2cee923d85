#pragma once
// Dense storage for coroutine frames that live long and are many: the root
// frame of each of a loop's connections, which an idle connection is made of
// (bench/idle_conns.py measures it). From the allocator each would carry a
// header and lie among the short-lived blocks of the requests served
// meanwhile, and the holes those leave once freed stay resident beside the
// live frames. Here the frames lie side by side in blocks of their own: a
// frame costs its size rounded to 16 bytes, the pages that no frame has used
// yet are never touched, and a block whose frames have all ended goes back to
// the system when the loop is next idle (releaseEmptyBlocks), never on a
// request's path.
//
// The rules:
// - Every frame of one slab has the same size: the frames of one coroutine.
// - A slab is used from one thread at a time (its loop's), and outlives its
//   frames: before it goes, destroyLive() destroys those still suspended.
// - free() finds the slab from the frame's address, so a coroutine's
//   operator delete needs nothing but the frame.
#include <coroutine>
#include <cstddef>
#include <cstdint>

namespace tovrin {

class FrameSlab {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  FrameSlab() = default;
  FrameSlab(const FrameSlab&) = delete;
  FrameSlab& operator=(const FrameSlab&) = delete;
  // Gives every block back; destroyLive() must have run if frames were left.
  ~FrameSlab();

  // A frame of `size` bytes; the first call fixes the size for the slab's
  // life. Throws std::bad_alloc when no block can be mapped, and
  // std::logic_error for a frame larger than the first one.
  void* allocate(std::size_t size);
  // Frees a frame that allocate() gave, on the slab's thread.
  static void free(void* frame) noexcept;

  // Destroys every frame still allocated as the suspended coroutine it
  // holds (a coroutine's frame begins where its handle points), for a loop
  // torn down with connections open.
  void destroyLive();
  // Gives back the blocks that hold no frame.
  void releaseEmptyBlocks() noexcept;

  // For tests and measurements: the frames allocated, and the bytes of the
  // blocks held (mapped, whether or not touched).
  std::size_t liveFrames() const { return live_; }
  std::size_t blockBytesHeld() const { return blocks_ * kBlockBytes; }

 private:
  struct Block;
  Block* newBlock();
  void unlink(Block* b) noexcept;
  void pushFront(Block* b) noexcept;

  std::size_t slotBytes_ = 0;  // 0 until the first allocate()
  std::size_t slotsPerBlock_ = 0;
  // Blocks with a free slot, those freed into most recently first; full
  // blocks are in no list and join it again when a frame of theirs ends.
  Block* open_ = nullptr;
  // Every block, full ones included, for destroyLive().
  Block* all_ = nullptr;
  std::size_t blocks_ = 0;
  std::size_t live_ = 0;
};

}  // namespace tovrin
