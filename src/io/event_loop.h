#pragma once
// One event loop per worker thread: an edge-triggered epoll set in which every
// connection is registered once, readiness kept per socket, coroutines resumed
// when their socket becomes ready, a few timers, and a queue through which the
// accept loop hands over new connections.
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

#include "io/freed_memory.h"
#include "io/stream.h"
#include "log/log.h"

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

  // The next turn comes after the events ready by then have been handled, so
  // that a long piece of work lets the loop's other connections run in
  // between.
  void resumeNextTurn(std::coroutine_handle<> h) override { yielded_.push_back(h); }

  // Request lines of this turn. They are written together, with one write,
  // when the loop has handled every event of the turn; their requests are
  // resumed after that. So a busy loop writes its log once per turn instead
  // of once per request. Lines that the resumed requests queue (their
  // pipelined next requests) leave in another round of the same kind, at
  // most kLineRounds rounds a turn. When standard error cannot take them at
  // once, their requests resume in a later turn, once the lines have left,
  // and the loop serves its other connections meanwhile.
  void queueLine(std::string_view line) override { lines_.add(line); }
  void resumeWhenLinesWritten(std::coroutine_handle<> h) override { lineWaiters_.push_back(h); }
  // Lines a connection logged itself (a failure, a directory that cannot be
  // read): it goes on in a later turn, once they have left.
  void resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) override {
    whenLogWritten(ticket, [link = postLink_, h] { link->post([h] { h.resume(); }); });
  }

  // Live coroutine frames that the loop destroys if it is torn down first
  // (tests stop servers; the service never does).
  void track(std::coroutine_handle<> root);
  void untrack(std::coroutine_handle<> root);

 private:
  struct Timer {
    Clock::time_point deadline;
    IoState* state;
    std::coroutine_handle<> waiter;
    std::shared_ptr<bool> fired;
    bool operator>(const Timer& o) const { return deadline > o.deadline; }
  };
  // Rounds of line writing in one turn: as many logged requests as a
  // connection may serve in a turn (Connection::kTurnRequests).
  static constexpr int kLineRounds = 16;

  void addTimer(Clock::time_point deadline, IoState* s, std::coroutine_handle<> h, std::shared_ptr<bool> fired);
  void runTimers();
  void runPosted();
  void writeLines();

  // Lets the log's thread hand waiting requests back even if the loop is
  // torn down first (tests): once `loop` is null nothing is posted.
  struct PostLink {
    explicit PostLink(EventLoop* l) : loop(l) {}
    std::mutex mutex;
    EventLoop* loop;
    void post(std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(mutex);
      if (loop) loop->post(std::move(fn));
    }
  };

  int epollFd_ = -1;
  int wakeFd_ = -1;
  int failure_ = 0;
  bool stopping_ = false;
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<Timer> timers_;  // a min-heap on deadline
  std::vector<std::coroutine_handle<>> roots_;
  LineBatch lines_;
  std::vector<std::coroutine_handle<>> lineWaiters_;
  std::shared_ptr<PostLink> postLink_ = std::make_shared<PostLink>(this);
  std::vector<std::coroutine_handle<>> resuming_;
  std::vector<std::coroutine_handle<>> yielded_;
  std::vector<std::coroutine_handle<>> resumingYielded_;
  FreedMemory freed_;
};

}  // namespace tovrin
