// The event loop's turns with the server's request lines at each turn's end
// (server/loop_log.h): requests that wait for their lines go on once the
// lines have left, and those that queue their next line at once (a client
// that pipelines logged requests) go on for a few rounds at most before the
// loop returns to its events.
#include "io/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "io/frame_pool.h"
#include "io/frame_slab.h"
#include "server/loop_log.h"
#include "support/detached.h"
#include "support/test_server.h"

namespace tovrin {
namespace {

using testing::Detached;

// Queues a line and waits until it is written, `limit` times or until
// `enough`, as a connection does for each of its pipelined logged requests;
// `first` runs once the first line has been written, `last` at the end.
template <typename First, typename Last>
Detached floodLines(LoopLog& log, int& served, int limit, const bool& enough, First first, Last last) {
  while (served < limit && !enough) {
    log.queueLine("x");
    co_await log.linesWritten();
    if (++served == 1) first();
  }
  last();
}

// Runs `loop` here until it stops, after `start`; a watchdog stops it after
// 20 s, so that a loop that waits for an event that never comes fails the
// test instead of hanging it. True when the watchdog had to.
bool runLoop(EventLoop& loop, const std::function<void()>& start) {
  std::atomic<bool> finished{false};
  std::atomic<bool> fired{false};
  loop.post(start);
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      fired = true;
      loop.stop();
    }
  });
  loop.run();
  finished = true;
  watchdog.join();
  return fired;
}

TEST(EventLoop, RequestsThatQueueTheirNextLinesAtOnceLetTheLoopReturnToItsEvents) {
  testing::StderrCapture err;
  // Another event (here a function posted to the loop) is handled after a
  // few of the flood's lines, not after all of them.
  {
    EventLoop loop;
    LoopLog log(loop);
    int served = 0;
    int servedWhenPostedRan = -1;
    bool enough = false;
    const bool watchdog = runLoop(loop, [&] {
      floodLines(
          log, served, 20000, enough,
          [&] {
            loop.post([&] {
              servedWhenPostedRan = served;
              enough = true;
            });
          },
          [&] { loop.stop(); });
    });
    EXPECT_FALSE(watchdog);
    EXPECT_GE(servedWhenPostedRan, 1);
    EXPECT_LE(servedWhenPostedRan, 64) << "the loop ran the flood's lines before its events";
  }
  // With nothing else to do the loop goes on turning at once: the flood is
  // served to its end without another event.
  {
    EventLoop loop;
    LoopLog log(loop);
    int served = 0;
    const bool never = false;
    const bool watchdog = runLoop(loop, [&] {
      floodLines(
          log, served, 1000, never, [] {}, [&] { loop.stop(); });
    });
    EXPECT_FALSE(watchdog) << "the loop waited with lines to write";
    EXPECT_EQ(served, 1000);
  }
}

// What a loop's work left for its next requests goes back once the loop has
// been idle a moment (io/freed_memory.h): the frames its pool kept, and the
// blocks of root frames that no connection holds any more. Polled at long
// intervals, since every poll is work that starts the idle wait again.
TEST(EventLoop, AnIdleLoopGivesBackTheFramesItKeptAndItsEmptyRootBlocks) {
  EventLoop loop;
  std::atomic<size_t> keptAfterWork{0}, kept{1}, rootBlocks{1}, rootBlocksAfterWork{0};
  std::atomic<bool> quiet{false};
  std::thread poller([&] {
    for (int i = 0; i < 40 && !quiet; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      loop.post([&] {
        kept = framePoolKeptBytes();
        rootBlocks = loop.rootFrames().blockBytesHeld();
        if (kept == 0 && rootBlocks == 0) quiet = true;
      });
    }
    loop.stop();
  });
  const bool watchdog = runLoop(loop, [&] {
    std::vector<void*> frames;
    for (int i = 0; i < 20; ++i) frames.push_back(allocateFrame(4000));
    for (void* f : frames) freeFrame(f, 4000);
    void* root = loop.rootFrames().allocate(200);
    FrameSlab::free(root);
    keptAfterWork = framePoolKeptBytes();
    rootBlocksAfterWork = loop.rootFrames().blockBytesHeld();
  });
  poller.join();
  EXPECT_FALSE(watchdog);
  if (kFramesPooled) {
    EXPECT_GT(keptAfterWork, 0u);
  }
  EXPECT_EQ(rootBlocksAfterWork, FrameSlab::kBlockBytes);
  EXPECT_TRUE(quiet) << "kept " << kept << " bytes of frames and " << rootBlocks << " of root blocks";
}

}  // namespace
}  // namespace tovrin
