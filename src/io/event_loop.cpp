#include "io/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace tovrin {

EventLoop::EventLoop() {
  epollFd_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epollFd_) {
    failure_ = errno;
    return;
  }
  wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_) {
    failure_ = errno;
    epollFd_.reset();
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev);
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lock(postLink_->mutex);
    postLink_->loop = nullptr;
  }
  // Frames still suspended (connections open when a test server stops) are
  // destroyed, which closes their sockets.
  rootFrames_.destroyLive();
  // The loop's other coroutines (its accepting) unlink themselves as they go.
  while (roots_) roots_->frame.destroy();
}

void EventLoop::track(RootLink& root) {
  root.prev = nullptr;
  root.next = roots_;
  if (roots_) roots_->prev = &root;
  roots_ = &root;
}

void EventLoop::untrack(RootLink& root) {
  if (root.prev) root.prev->next = root.next;
  else if (roots_ == &root)
    roots_ = root.next;
  if (root.next) root.next->prev = root.prev;
  root.prev = root.next = nullptr;
}

bool EventLoop::add(IoState& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, s.fd, &ev) == 0;
}

bool EventLoop::addShared(IoState& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &s;
  return ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, s.fd, &ev) == 0;
}

void EventLoop::remove(IoState& s) {
  epoll_event ev{};
  ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, s.fd, &ev);
}

void EventLoop::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void EventLoop::stop() {
  post([this] { stopping_ = true; });
}

void EventLoop::runPosted() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
}

void EventLoop::addTimer(Clock::time_point deadline, IoState* s, std::coroutine_handle<> h,
                         std::shared_ptr<bool> fired) {
  timers_.push_back(Timer{deadline, s, h, std::move(fired)});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>());
}

void EventLoop::runTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.front().deadline <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>());
    Timer t = std::move(timers_.back());
    timers_.pop_back();
    // A wait that ended by readiness has marked itself fired; its IoState
    // may be gone by now and is not touched.
    if (t.fired) {
      if (*t.fired) continue;
      *t.fired = true;
    }
    if (t.state && t.state->reader == t.waiter) t.state->reader = nullptr;
    t.waiter.resume();
  }
}

void EventLoop::run() {
  // A turn takes at most this many ready sockets. Each request of a turn is
  // parsed, waits for the turn's one write of its lines, and is served after
  // it, so what a turn touches between a request's two halves (its frame,
  // its read buffer, its socket in the kernel) is held by every request of
  // the turn at once: 32 of them stay in a core's own cache, where 256 (a
  // loop's share of 1024 busy connections) did not, and the second half of
  // each began with misses. The rest stay ready in the kernel's list, in
  // order, for the next turn; the extra wait and write per 32 requests cost
  // less than the misses did (bench/cpu_per_request.sh, user time).
  constexpr int kMaxEvents = 32;
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    beginTurn();
    int timeout = -1;
    if (!yielded_.empty() || turnEndLeftWork_) {
      timeout = 0;
    } else if (!timers_.empty()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.front().deadline - Clock::now()).count();
      timeout = wait < 0 ? 0 : static_cast<int>(std::min<long long>(wait, 1 << 30));
    }
    // After work, a wait of at most a moment: a loop still idle then gives
    // back what the work left (io/freed_memory.h).
    const int idleStep = freed_.idleWaitMs();
    const bool idleWait = idleStep >= 0 && (timeout < 0 || timeout > idleStep);
    if (idleWait) timeout = idleStep;
    int n = ::epoll_wait(epollFd_.get(), events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && idleWait) {
      if (freed_.framesNext()) rootFrames_.releaseEmptyBlocks();
      freed_.idle();
    } else {
      freed_.worked();
    }
    for (int i = 0; i < n; ++i) {
      IoState* s = static_cast<IoState*>(events[i].data.ptr);
      if (s == nullptr) {
        runPosted();
        continue;
      }
      const uint32_t e = events[i].events;
      // Errors and hang-ups wake both sides: the next call reports them.
      if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hangup = true;
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->readable = true;
      if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s->writable = true;
      // Resuming one side may end the connection and free `s`, so both
      // waiters are taken out before either runs.
      std::coroutine_handle<> reader = s->readable ? std::exchange(s->reader, nullptr) : nullptr;
      std::coroutine_handle<> writer = s->writable ? std::exchange(s->writer, nullptr) : nullptr;
      if (reader) reader.resume();
      if (writer) writer.resume();
    }
    runTimers();
    resumingYielded_.swap(yielded_);
    for (std::coroutine_handle<> h : resumingYielded_) h.resume();
    resumingYielded_.clear();
    turnEndLeftWork_ = turnEnd_ && turnEnd_();
  }
}

}  // namespace tovrin
