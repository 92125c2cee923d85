#include "io/frame_pool.h"

#include <new>

namespace tovrin {

namespace {

// Sizes are kept in steps of 64 bytes up to 8 KiB; a thread keeps at most
// 256 KiB of freed frames.
constexpr std::size_t kStep = 64;
constexpr std::size_t kLargest = 8192;
constexpr std::size_t kClasses = kLargest / kStep;
constexpr std::size_t kKeptLimit = 256 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  FreeBlock* heads[kClasses] = {};
  std::size_t kept = 0;

  ~Pool();
};

// Set once the thread's pool is gone (frames freed later in the thread's
// exit go straight back to the allocator). A plain flag with no destructor,
// so it is still there when the pool is not.
thread_local bool poolGone = false;
thread_local Pool pool;

void freeAll(Pool& p) {
  for (FreeBlock*& head : p.heads) {
    while (head) {
      FreeBlock* b = head;
      head = b->next;
      ::operator delete(b);
    }
  }
  p.kept = 0;
}

Pool::~Pool() {
  freeAll(*this);
  poolGone = true;
}

std::size_t classOf(std::size_t size) { return (size + kStep - 1) / kStep - 1; }
// The size of every block of class `c`.
std::size_t blockBytes(std::size_t c) { return (c + 1) * kStep; }

}  // namespace

void* allocateFrame(std::size_t size) {
  if (kFramesPooled && size <= kLargest && !poolGone) {
    const std::size_t c = classOf(size);
    if (FreeBlock* b = pool.heads[c]) {
      pool.heads[c] = b->next;
      pool.kept -= blockBytes(c);
      return b;
    }
    return ::operator new(blockBytes(c));
  }
  return ::operator new(size);
}

void freeFrame(void* block, std::size_t size) noexcept {
  if (kFramesPooled && size <= kLargest) {
    const std::size_t c = classOf(size);
    const std::size_t bytes = blockBytes(c);
    if (!poolGone && pool.kept + bytes <= kKeptLimit) {
      auto* b = static_cast<FreeBlock*>(block);
      b->next = pool.heads[c];
      pool.heads[c] = b;
      pool.kept += bytes;
      return;
    }
  }
  ::operator delete(block);
}

std::size_t framePoolKeptBytes() noexcept { return poolGone ? 0 : pool.kept; }

std::size_t releaseKeptFrames() noexcept {
  if (poolGone) return 0;
  const std::size_t kept = pool.kept;
  freeAll(pool);
  return kept;
}

}  // namespace tovrin
