#include "io/frame_pool.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "io/aligned_block.h"

namespace tovrin {

namespace {

// Sizes are kept in steps of 64 bytes up to 8 KiB; a thread keeps at most
// 256 KiB of freed frames.
constexpr std::size_t kStep = 64;
constexpr std::size_t kLargest = 8192;
constexpr std::size_t kClasses = kLargest / kStep;
constexpr std::size_t kKeptLimit = 256 * 1024;

// Blocks are cut from chunks mapped on their own (io/aligned_block.h), not
// taken from the allocator. A burst of requests leaves a loop's pool full of
// frames, and once those go back, memory taken from the allocator would stay
// resident in its heaps, whose tops are kept (glibc trims a thread's heap
// only down to a pad, and malloc_trim not at all): a few hundred KiB for
// every loop, as much as thousands of idle connections. A chunk that nothing
// holds any more is kept for the next cut until the loop is idle, and then
// unmapped.
constexpr std::size_t kChunkBytes = 64 * 1024;

// A chunk's header: how many holders it has, each block cut from it that has
// not gone back, and the thread cutting from it. Blocks go back from any
// thread (a frame can end on another thread than the one that made it).
struct Chunk {
  std::atomic<std::size_t> holders{1};
  Chunk* nextSpare = nullptr;
};
constexpr std::size_t kChunkHeader = kStep;
static_assert(sizeof(Chunk) <= kChunkHeader);

std::atomic<std::size_t> chunksMapped{0};

// Chunks that nothing holds any more, mapped and touched, for the next cut:
// a loop with more frames in flight than its pool keeps (hundreds of
// clients) empties chunks and needs them again in every turn, and would
// otherwise map and fault in fresh ones each time. They are unmapped when a
// loop gives back what it kept (releaseKeptFrames). Taken and given whole,
// once for all the blocks of a chunk, so one lock for every thread is cheap.
struct Spares {
  std::mutex mutex;
  Chunk* head = nullptr;
};
Spares spares;

void release(Chunk* c) noexcept {
  if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(spares.mutex);
    c->nextSpare = spares.head;
    spares.head = c;
  }
}

Chunk* takeSpare() noexcept {
  std::lock_guard<std::mutex> lock(spares.mutex);
  Chunk* c = spares.head;
  if (c != nullptr) spares.head = c->nextSpare;
  return c;
}

void unmapSpares() noexcept {
  Chunk* c;
  {
    std::lock_guard<std::mutex> lock(spares.mutex);
    c = std::exchange(spares.head, nullptr);
  }
  while (c != nullptr) {
    Chunk* next = c->nextSpare;
    c->~Chunk();
    unmapAlignedBlock(c, kChunkBytes);
    chunksMapped.fetch_sub(1, std::memory_order_relaxed);
    c = next;
  }
}

void giveBack(void* block) noexcept {
  release(reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkBytes - 1)));
}

// The chunk the thread cuts from. Plain pointers with no destructor, so that
// it still works in the thread's exit, when the pool may be gone.
struct Cutter {
  Chunk* chunk;
  char* next;
  char* end;
};
thread_local Cutter cutter{};

void stopCutting() noexcept {
  if (cutter.chunk == nullptr) return;
  release(cutter.chunk);
  cutter = Cutter{};
}

void* cut(std::size_t bytes) {
  if (cutter.chunk == nullptr || static_cast<std::size_t>(cutter.end - cutter.next) < bytes) {
    stopCutting();
    Chunk* c = takeSpare();
    if (c != nullptr) {
      c->holders.store(1, std::memory_order_relaxed);
    } else {
      c = new (mapAlignedBlock(kChunkBytes)) Chunk;
      chunksMapped.fetch_add(1, std::memory_order_relaxed);
    }
    char* base = reinterpret_cast<char*>(c);
    cutter = Cutter{c, base + kChunkHeader, base + kChunkBytes};
  }
  cutter.chunk->holders.fetch_add(1, std::memory_order_relaxed);
  void* p = cutter.next;
  cutter.next += bytes;
  return p;
}

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  FreeBlock* heads[kClasses] = {};
  std::size_t kept = 0;

  ~Pool();
};

// Set once the thread's pool is gone (frames freed later in the thread's
// exit go straight back to their chunks). A plain flag with no destructor,
// so it is still there when the pool is not.
thread_local bool poolGone = false;
thread_local Pool pool;

void freeAll(Pool& p) {
  for (FreeBlock*& head : p.heads) {
    while (head) {
      FreeBlock* b = head;
      head = b->next;
      giveBack(b);
    }
  }
  p.kept = 0;
}

Pool::~Pool() {
  freeAll(*this);
  stopCutting();
  poolGone = true;
}

std::size_t classOf(std::size_t size) { return (size + kStep - 1) / kStep - 1; }
// The size of every block of class `c`.
std::size_t blockBytes(std::size_t c) { return (c + 1) * kStep; }

}  // namespace

void* allocateFrame(std::size_t size) {
  if (kFramesPooled && size <= kLargest) {
    const std::size_t c = classOf(size);
    if (poolGone) {
      // In the thread's exit: a chunk for this frame alone, so that none is
      // left cut from after the thread.
      void* p = cut(blockBytes(c));
      stopCutting();
      return p;
    }
    if (FreeBlock* b = pool.heads[c]) {
      pool.heads[c] = b->next;
      pool.kept -= blockBytes(c);
      return b;
    }
    return cut(blockBytes(c));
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
    giveBack(block);
    return;
  }
  ::operator delete(block);
}

std::size_t framePoolKeptBytes() noexcept { return poolGone ? 0 : pool.kept; }

std::size_t framePoolChunkBytes() noexcept { return chunksMapped.load(std::memory_order_relaxed) * kChunkBytes; }

std::size_t releaseKeptFrames() noexcept {
  if (poolGone) return 0;
  const std::size_t kept = pool.kept;
  freeAll(pool);
  // The chunk it cuts from goes too: its pages that frames used would
  // otherwise stay until it is cut to its end. Then every chunk that nothing
  // holds is unmapped, this thread's and those that others left.
  stopCutting();
  unmapSpares();
  return kept;
}

}  // namespace tovrin
