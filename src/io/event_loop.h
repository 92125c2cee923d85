#pragma once
// One event loop per worker thread: an edge-triggered epoll set in which every
// connection is registered once, readiness kept per socket, coroutines resumed
// when their socket becomes ready, a few timers, a queue through which other
// threads hand it work, and a hook that the loop's owner runs at the end of
// every turn. It knows nothing of requests or the log.
//
// Each socket is registered once for input and output, edge-triggered, and the
// loop remembers what it reported. A read that drains the socket (it returns
// less than asked for, or EAGAIN) clears the socket's readable mark; the next
// arrival of data reports it again. So a busy connection costs one recv per
// request and no epoll_ctl at all, and an idle one is a registration in the
// kernel and a few bytes here.
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.h"
#include "io/frame_slab.h"
#include "io/freed_memory.h"
#include "io/stream.h"

namespace tovrin {

// What the loop knows of one registered socket.
struct IoState {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool hangup = false;             // the peer closed or the socket failed: reads never wait again
  std::coroutine_handle<> reader;  // suspended until readable
  std::coroutine_handle<> writer;  // suspended until writable

  // A read found the socket empty. After a hang-up no further edge comes, so
  // the socket stays readable and the next read sees the end or the error.
  void drained() { readable = hangup; }
};

class EventLoop : public Turns {
 public:
  using Clock = std::chrono::steady_clock;

  // Never throws: when the system refuses the epoll set or the wake-up
  // descriptor (no descriptors left), failure() tells why and the loop must
  // not be run.
  EventLoop();
  ~EventLoop();
  // 0, or the errno of what could not be created.
  int failure() const { return failure_; }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until stop() is called.
  void run();
  // Thread-safe.
  void stop();
  // Runs `fn` on the loop's thread. Thread-safe.
  void post(std::function<void()> fn);

  // Registers `s.fd`; false when the kernel refuses it.
  bool add(IoState& s);
  // Registers `s.fd` for input as one of several loops that watch it (the
  // listening socket, which every loop accepts from): level-triggered, so
  // that what one loop leaves is reported again, and exclusive, so that an
  // arrival wakes one of the loops waiting in epoll_wait, not all of them.
  // false when the kernel refuses it.
  bool addShared(IoState& s);
  // Takes `s.fd` out of the set; its waiters are not resumed.
  void remove(IoState& s);

  // co_await loop.readable(s): resumes once the socket has input (or an error
  // or end of stream waits to be read).
  auto readable(IoState& s) {
    struct Awaiter {
      IoState& s;
      bool await_ready() const noexcept { return s.readable; }
      void await_suspend(std::coroutine_handle<> h) noexcept { s.reader = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{s};
  }
  auto writable(IoState& s) {
    struct Awaiter {
      IoState& s;
      bool await_ready() const noexcept { return s.writable; }
      void await_suspend(std::coroutine_handle<> h) noexcept { s.writer = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{s};
  }
  // co_await loop.readableUntil(s, deadline): true when readable, false when
  // the deadline passed first.
  auto readableUntil(IoState& s, Clock::time_point deadline) {
    struct Awaiter {
      EventLoop& loop;
      IoState& s;
      Clock::time_point deadline;
      std::shared_ptr<bool> fired = std::make_shared<bool>(false);
      bool await_ready() const noexcept { return s.readable || Clock::now() >= deadline; }
      void await_suspend(std::coroutine_handle<> h) {
        s.reader = h;
        loop.addTimer(deadline, &s, h, fired);
      }
      bool await_resume() noexcept {
        if (*fired) return false;
        *fired = true;  // the timer, when it comes, finds the wait over
        return s.readable;
      }
    };
    return Awaiter{*this, s, deadline};
  }

  // co_await loop.sleepUntil(deadline): resumes once the deadline has passed.
  auto sleepUntil(Clock::time_point deadline) {
    struct Awaiter {
      EventLoop& loop;
      Clock::time_point deadline;
      bool await_ready() const noexcept { return Clock::now() >= deadline; }
      // No `fired` mark: nothing else ends a sleep.
      void await_suspend(std::coroutine_handle<> h) { loop.addTimer(deadline, nullptr, h, nullptr); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, deadline};
  }

  // The next turn comes after the events ready by then have been handled, so
  // that a long piece of work lets the loop's other connections run in
  // between.
  void resumeNextTurn(std::coroutine_handle<> h) override { yielded_.push_back(h); }

  // Runs `hook` at the end of every turn, after the turn's events, timers
  // and yielded work: the work that the loop's owner batches per turn (the
  // server writes its request lines there). The hook returns true when it
  // left work for the next turn; the loop then goes on at once instead of
  // waiting for events. Set before run(); the hook must outlive the loop's
  // run.
  void onTurnEnd(std::function<bool()> hook) { turnEnd_ = std::move(hook); }

  // Posts to a loop that may be torn down first (tests): once `loop` is
  // null nothing is posted. For threads that hand work back to the loop
  // without owning it (the log's writer thread). Thread-safe.
  struct PostLink {
    explicit PostLink(EventLoop* l) : loop(l) {}
    std::mutex mutex;
    EventLoop* loop;
    void post(std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mutex);
      if (loop) loop->post(std::move(fn));
    }
  };
  const std::shared_ptr<PostLink>& postLink() const { return postLink_; }

  // The frames of the coroutines that each own one of the loop's
  // connections (their roots), kept dense (io/frame_slab.h). The loop
  // destroys those still suspended if it is torn down first (tests stop
  // servers; the service never does), and gives back the blocks that hold
  // none when it is idle.
  FrameSlab& rootFrames() { return rootFrames_; }
  // The loop's other live coroutine frames (its accepting), destroyed the
  // same way. A frame's link lives in the frame (its promise) and is listed
  // from when the frame starts until it goes, in constant time.
  struct RootLink {
    std::coroutine_handle<> frame;
    RootLink* prev = nullptr;
    RootLink* next = nullptr;
  };
  void track(RootLink& root);
  void untrack(RootLink& root);

 private:
  struct Timer {
    Clock::time_point deadline;
    IoState* state;  // null for a plain sleep
    std::coroutine_handle<> waiter;
    std::shared_ptr<bool> fired;  // null for a plain sleep
    bool operator>(const Timer& o) const { return deadline > o.deadline; }
  };
  void addTimer(Clock::time_point deadline, IoState* s, std::coroutine_handle<> h, std::shared_ptr<bool> fired);
  void runTimers();
  void runPosted();

  UniqueFd epollFd_;
  UniqueFd wakeFd_;  // posted work wakes the loop through it
  int failure_ = 0;
  bool stopping_ = false;
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<Timer> timers_;  // a min-heap on deadline
  FrameSlab rootFrames_;
  RootLink* roots_ = nullptr;
  std::shared_ptr<PostLink> postLink_ = std::make_shared<PostLink>(this);
  std::function<bool()> turnEnd_;
  bool turnEndLeftWork_ = false;
  std::vector<std::coroutine_handle<>> yielded_;
  std::vector<std::coroutine_handle<>> resumingYielded_;
  FreedMemory freed_;
};

}  // namespace tovrin
