#include "io/frame_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "io/task.h"

namespace tovrin {
namespace {

TEST(FramePool, TheLastBlockFreedOfASizeIsTheNextOneGivenAndSizesDoNotMix) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  // Runs on a thread of its own, so the pool starts empty.
  std::thread([] {
    void* a = allocateFrame(200);
    void* b = allocateFrame(200);
    std::memset(a, 1, 200);
    std::memset(b, 2, 200);
    freeFrame(a, 200);
    freeFrame(b, 200);
    EXPECT_EQ(framePoolKeptBytes(), 2 * 256u);
    // Another size in the same 64-byte step shares the blocks; a size of
    // another step does not.
    void* c = allocateFrame(250);
    EXPECT_EQ(c, b);
    void* d = allocateFrame(300);
    EXPECT_NE(d, a);
    void* e = allocateFrame(193);
    EXPECT_EQ(e, a);
    EXPECT_EQ(framePoolKeptBytes(), 0u);
    for (auto [p, n] : {std::pair{c, 250}, {d, 300}, {e, 193}}) freeFrame(p, static_cast<size_t>(n));
  }).join();
}

TEST(FramePool, KeepsAtMostItsCapAndNothingLarge) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) blocks.push_back(allocateFrame(1024));
    for (void* b : blocks) freeFrame(b, 1024);
    EXPECT_EQ(framePoolKeptBytes(), 256u * 1024);
    // The rest went back to their chunks; what was kept is handed out again.
    for (int i = 0; i < 256; ++i) blocks[static_cast<size_t>(i)] = allocateFrame(1024);
    EXPECT_EQ(framePoolKeptBytes(), 0u);
    for (int i = 0; i < 256; ++i) freeFrame(blocks[static_cast<size_t>(i)], 1024);
    void* big = allocateFrame(100000);
    freeFrame(big, 100000);
    EXPECT_EQ(framePoolKeptBytes(), 256u * 1024);
  }).join();
}

// What a burst left goes back to the system whole: once a thread gives back
// what it kept, no chunk is left mapped for it, and a frame that lives on
// after its thread has ended keeps its chunk until it is freed.
TEST(FramePool, AThreadThatGivesBackWhatItKeptLeavesNoChunkMapped) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  std::thread([] {
    // Chunks that earlier tests left empty go first.
    releaseKeptFrames();
    const size_t before = framePoolChunkBytes();
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) {
      blocks.push_back(allocateFrame(4500));
      std::memset(blocks.back(), 3, 4500);
    }
    EXPECT_GE(framePoolChunkBytes(), before + 300 * 4500);
    for (void* b : blocks) freeFrame(b, 4500);
    // As many as the cap allows were kept, the rest went back.
    const size_t kept = framePoolKeptBytes();
    EXPECT_LE(kept, 256u * 1024);
    EXPECT_GT(kept, 256u * 1024 - 4608);
    EXPECT_EQ(releaseKeptFrames(), kept);
    EXPECT_EQ(framePoolKeptBytes(), 0u);
    EXPECT_EQ(framePoolChunkBytes(), before);
  }).join();

  const size_t before = framePoolChunkBytes();
  void* survivor = nullptr;
  std::thread([&] {
    survivor = allocateFrame(1000);
    std::memset(survivor, 9, 1000);
  }).join();
  EXPECT_EQ(framePoolChunkBytes(), before + 64 * 1024);
  EXPECT_EQ(static_cast<unsigned char*>(survivor)[999], 9);
  std::thread([&] {
    freeFrame(survivor, 1000);
    releaseKeptFrames();
  }).join();
  EXPECT_EQ(framePoolChunkBytes(), before);
}

// A loop with more frames in flight than its pool keeps empties chunks in
// every turn: it cuts from them again, with no chunk mapped anew, until it
// gives back what it kept.
TEST(FramePool, ChunksLeftEmptyAreCutFromAgain) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  std::thread([] {
    releaseKeptFrames();
    std::vector<void*> blocks(400);
    size_t mapped = 0;
    for (int turn = 0; turn < 5; ++turn) {
      for (void*& b : blocks) b = allocateFrame(4500);
      // (The second turn may map a chunk or two: what the first left kept
      // and half cut is not where the turn's blocks go back.)
      if (turn == 1) mapped = framePoolChunkBytes();
      if (turn > 1) {
        EXPECT_EQ(framePoolChunkBytes(), mapped) << "turn " << turn;
      }
      for (void* b : blocks) freeFrame(b, 4500);
    }
    releaseKeptFrames();
    EXPECT_EQ(framePoolChunkBytes(), 0u);
  }).join();
}

// A shared object made through the pool's allocator takes its block from the
// pool and gives it back when its last owner goes, on every way out.
TEST(FramePool, SharedObjectsOfThePooledAllocatorReuseItsBlocks) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  std::thread([] {
    auto first = std::allocate_shared<const int>(PooledAllocator<int>(), 7);
    const void* block = first.get();
    std::shared_ptr<const int> second = first;
    first.reset();
    EXPECT_EQ(framePoolKeptBytes(), 0u);
    EXPECT_EQ(*second, 7);
    second.reset();
    EXPECT_EQ(framePoolKeptBytes(), 64u);
    auto again = std::allocate_shared<const int>(PooledAllocator<int>(), 8);
    EXPECT_EQ(static_cast<const void*>(again.get()), block);
    EXPECT_EQ(framePoolKeptBytes(), 0u);
  }).join();
}

Task<int> doubled(int x) { co_return x * 2; }

TEST(FramePool, CoroutineFramesComeFromThePoolAndGoBackToIt) {
  if (!kFramesPooled) GTEST_SKIP() << "the pool steps aside under sanitizers";
  std::thread([] {
    {
      // A task's frame is made at the call and freed with the task.
      Task<int> t = doubled(1);
    }
    const size_t kept = framePoolKeptBytes();
    EXPECT_GT(kept, 0u);
    {
      Task<int> t = doubled(2);
      EXPECT_EQ(framePoolKeptBytes(), 0u);
    }
    EXPECT_EQ(framePoolKeptBytes(), kept);
  }).join();
}

}  // namespace
}  // namespace tovrin
