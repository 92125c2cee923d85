#pragma once
// Memory for coroutine frames. Every request runs a few coroutines (the
// connection's serve step, each receive and send), so a frame is made and
// dropped several times per request, and the largest of them is bigger than
// what the allocator keeps at hand for quick reuse. Each thread keeps the
// blocks it freed recently, by size, and hands the last one freed back first,
// so the next request on the thread reuses memory that is still in cache.
// What a thread keeps is capped; a block beyond the cap goes back to the
// chunk it was cut from (frame_pool.cpp: chunks of the pool's own, so that
// what a burst leaves goes back to the system whole), and a frame larger
// than the largest size kept comes from the ordinary allocator. Under the address and thread sanitizers the pool
// steps aside, so that they see every frame's life.
#include <cstddef>

namespace tovrin {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kFramesPooled = false;
#else
inline constexpr bool kFramesPooled = true;
#endif

void* allocateFrame(std::size_t size);
void freeFrame(void* block, std::size_t size) noexcept;

// How many bytes the calling thread keeps for reuse (for tests).
std::size_t framePoolKeptBytes() noexcept;
// How many bytes of chunks the pools of all threads have mapped (for tests).
std::size_t framePoolChunkBytes() noexcept;

// Hands what the calling thread keeps back to the allocator and returns how
// many bytes that was. For a thread that has gone idle after a burst (an
// event loop, io/freed_memory.h): what it kept would otherwise stay resident
// until its next burst, a few hundred KiB for every loop.
std::size_t releaseKeptFrames() noexcept;

// An allocator over the same blocks, for the small objects that a request
// makes and drops besides its frames (the shared descriptor of a served
// file: std::allocate_shared). A block freed on another thread than the one
// that made it simply joins that thread's pool.
template <typename T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateFrame(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { freeFrame(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tovrin
