// The slab of root frames: frames side by side with nothing between them, a
// freed slot given again first, the frames left destroyed as the coroutines
// they hold, and blocks given back once nothing is in them.
#include "io/frame_slab.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tovrin {
namespace {

TEST(FrameSlab, FramesLieSideBySideAndAFreedSlotIsTheNextOneGiven) {
  FrameSlab slab;
  std::vector<char*> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(static_cast<char*>(slab.allocate(200)));
  // 200 bytes take 208 (16-byte steps), with no header between frames.
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i] - frames[i - 1], 208);
  for (char* f : frames) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % alignof(std::max_align_t), 0u);
    std::memset(f, 0x5a, 200);
  }
  EXPECT_EQ(slab.liveFrames(), 4u);
  FrameSlab::free(frames[1]);
  FrameSlab::free(frames[2]);
  EXPECT_EQ(slab.liveFrames(), 2u);
  EXPECT_EQ(slab.allocate(200), frames[2]);
  EXPECT_EQ(slab.allocate(200), frames[1]);
  // A frame of another coroutine does not fit the slab's slots.
  EXPECT_THROW(slab.allocate(300), std::logic_error);
  for (char* f : frames) FrameSlab::free(f);
  EXPECT_EQ(slab.liveFrames(), 0u);
  slab.releaseEmptyBlocks();
}

TEST(FrameSlab, ABlockGoesBackOnlyOnceNoFrameIsLeftInIt) {
  FrameSlab slab;
  std::vector<void*> frames;
  // One more frame than a block holds: a second block.
  while (slab.blockBytesHeld() < 2 * FrameSlab::kBlockBytes) frames.push_back(slab.allocate(512));
  const size_t perBlock = frames.size() - 1;
  ASSERT_GE(perBlock, 100u);
  void* last = frames.back();
  std::memset(last, 7, 512);
  // All but the second block's one frame end: the first block goes back.
  frames.pop_back();
  for (void* f : frames) FrameSlab::free(f);
  slab.releaseEmptyBlocks();
  EXPECT_EQ(slab.blockBytesHeld(), FrameSlab::kBlockBytes);
  EXPECT_EQ(static_cast<unsigned char*>(last)[511], 7);
  // The block that is left serves again before a new one is mapped.
  void* again = slab.allocate(512);
  EXPECT_EQ(slab.blockBytesHeld(), FrameSlab::kBlockBytes);
  FrameSlab::free(again);
  FrameSlab::free(last);
  slab.releaseEmptyBlocks();
  EXPECT_EQ(slab.blockBytesHeld(), 0u);
}

// A coroutine with its frame in a slab, as a connection's root is: it
// suspends once and counts, when its frame is destroyed, that its locals went.
struct Counted {
  int& count;
  ~Counted() { ++count; }
};
struct SlabRoot {
  struct promise_type {
    static void* operator new(std::size_t size, FrameSlab& slab, int&, void*&) {
      void* p = slab.allocate(size);
      return p;
    }
    static void operator delete(void* frame, std::size_t) noexcept { FrameSlab::free(frame); }
    SlabRoot get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};
SlabRoot suspendedOnce(FrameSlab&, int& destroyed, void*& resumeMe) {
  Counted c{destroyed};
  struct Await {
    void*& at;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { at = h.address(); }
    void await_resume() const noexcept {}
  };
  co_await Await{resumeMe};
}

TEST(FrameSlab, TheFramesLeftAreDestroyedAsTheirCoroutines) {
  FrameSlab slab;
  int destroyed = 0;
  std::vector<void*> waiting(5);
  for (void*& w : waiting) suspendedOnce(slab, destroyed, w);
  EXPECT_EQ(slab.liveFrames(), 5u);
  // Two finish on their own; the frame is where the handle points.
  for (int i : {1, 3}) {
    std::coroutine_handle<>::from_address(waiting[static_cast<size_t>(i)]).resume();
  }
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(slab.liveFrames(), 3u);
  slab.destroyLive();
  EXPECT_EQ(destroyed, 5);
  EXPECT_EQ(slab.liveFrames(), 0u);
  slab.releaseEmptyBlocks();
  EXPECT_EQ(slab.blockBytesHeld(), 0u);
}

}  // namespace
}  // namespace tovrin
