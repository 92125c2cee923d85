#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sigpipe.h"
#include "base/unique_fd.h"
#include "io/event_loop.h"
#include "io/freed_memory.h"
#include "io/socket_address.h"
#include "log/error_text.h"
#include "log/log.h"
#include "server/connection.h"
#include "server/header_budget.h"
#include "server/loop_log.h"
#include "server/socket_connection.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace tovrin {

namespace {

// Transient accept failures: the call is retried after a back-off. Besides
// interruptions, exhausted descriptors and peers that vanished before being
// accepted, Linux reports network errors pending on the new connection here;
// they belong to that one client and must not end the server.
bool transientAcceptError(int e) {
  switch (e) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ECONNRESET:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

std::string formatDelay(int ms) { return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"; }

// An event loop of the server, with its request lines and its watch on the
// listening socket. Loops share nothing they write on a request's path, so
// each has cache lines of its own.
struct alignas(64) ServerLoop {
  ServerLoop(const Service& service, HeaderBudget& budget) : place{events, log, service, budget} {}
  EventLoop events;
  LoopLog log{events};
  ConnectionPlace place;  // what its connections share
  IoState listener;
};

// The root of a loop's accepting (connections have roots of their own,
// server/socket_connection.h): it starts at once, frees its frame when it
// ends, and is known to the loop meanwhile so that a loop torn down first
// can destroy it.
struct LoopRoot {
  struct promise_type {
    EventLoop* loop;
    EventLoop::RootLink link;
    template <typename... Args>
    explicit promise_type(EventLoop& l, Args&&...) : loop(&l) {
      link.frame = std::coroutine_handle<promise_type>::from_promise(*this);
      loop->track(link);
    }
    ~promise_type() { loop->untrack(link); }
    LoopRoot get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Accepting reports its own failures (acceptEnded) and a connection
    // lost for want of memory (lostConnection); what could still come here
    // is a failure to allocate its own frames, which ends only the accepting
    // of this loop: the others go on.
    void unhandled_exception() {}
  };
};

// The accept-error lines ("http: Accept error: ..."). A loop never waits for
// standard error: with descriptors used up and the log's reader stalled,
// waiting would keep it from serving once descriptors come back. So these
// lines go through the log's backlog like any other, and what they leave
// there is bounded: at most kMaxWaiting of them wait at a time, and a
// failure that finds no room is not written. The back-off reaches 1 s
// within ten failures, so a reader stalled for several seconds costs no
// line, and one stalled for good costs a few hundred bytes, never more.
class AcceptLog {
 public:
  static constexpr size_t kMaxWaiting = 8;

  void write(const std::string& line) {
    while (!waiting_.empty() && logWrittenBy(waiting_.front(), std::chrono::steady_clock::time_point::min()))
      waiting_.pop_front();
    if (waiting_.size() >= kMaxWaiting) return;
    if (LogTicket t = logLineNoWait(line)) waiting_.push_back(t);
  }

 private:
  std::deque<LogTicket> waiting_;
};

// The back-off after a transient accept failure, one for the process,
// though every loop accepts: descriptors run out for the process as a whole
// (the loops share one descriptor table), so when one loop's accept fails,
// the others' would too. The first failure after the back-off's delay has
// passed doubles the delay, writes the one line and pauses accepting on
// every loop until the delay has passed: a loop that fails meanwhile, or
// finds the pause in force before it accepts, waits it out without a line.
// So the log reads as for a single accept loop: 5ms, 10ms, ... 1s, one line
// per pause, and the delay starts again at 5ms after the next failure that
// follows a successful accept. "Follows" by the time the accept began: a
// loop's accept that took the last descriptor just before another loop's
// failed does not end the back-off that failure began.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Until when no loop accepts; in the past when accepting goes on. Every
  // loop reads it before it accepts; it is written only by a failure.
  Clock::time_point pausedUntil() const {
    return Clock::time_point(Clock::duration(pausedUntil_.load(std::memory_order_relaxed)));
  }

  // Called after accepting failed with `text`: the time until which the
  // caller accepts no more.
  Clock::time_point failed(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    lastFailure_ = now;
    const Clock::time_point until = pausedUntil();
    if (now < until) return until;
    int delay = delayMs_.load(std::memory_order_relaxed);
    delay = delay == 0 ? 5 : std::min(delay * 2, 1000);
    delayMs_.store(delay, std::memory_order_relaxed);
    const Clock::time_point next = now + std::chrono::milliseconds(delay);
    pausedUntil_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    log_.write("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
    return next;
  }

  // Called after a successful accept that began at `began`. Every loop reads
  // the delay; it is written only when there is a back-off to end, so that
  // accepting loops share the cache line without writing it.
  void succeeded(Clock::time_point began) {
    if (delayMs_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (began > lastFailure_) delayMs_.store(0, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::atomic<int> delayMs_{0};
  std::atomic<Clock::rep> pausedUntil_{0};
  Clock::time_point lastFailure_{};
  AcceptLog log_;
};

}  // namespace

unsigned availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {
LoopRoot acceptConnections(EventLoop& events, ServerLoop& loop, Server::Impl& s);
}  // namespace

struct Server::Impl {
  explicit Impl(Service s) : service(std::move(s)) {}
  Service service;
  ServerOptions options;
  UniqueFd listenFd;
  std::string localAddressText;  // "[::]:8080" or "0.0.0.0:8080"
  std::atomic<bool> stopping{false};
  std::unique_ptr<HeaderBudget> headerBudget;
  std::vector<std::unique_ptr<ServerLoop>> loops;
  std::vector<std::thread> threads;
  AcceptBackoff backoff;
  // The failure that ended accepting, for serve() to return.
  std::mutex endMutex;
  std::condition_variable endChanged;
  std::optional<std::string> endText;

  // Starts the event loops, each accepting connections of its own; returns
  // the failure when not even one can run. Each loop holds two descriptors
  // (its epoll set and its wake-up). Under a low limit on open files, loops
  // for every CPU would take the descriptors that connections need, so the
  // loops take at most a quarter of the limit; and when the system refuses
  // a loop or its thread, the server runs with the loops it has.
  std::optional<std::string> startLoops() {
    unsigned n = options.threads ? options.threads : availableCpus();
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      n = static_cast<unsigned>(std::min<rlim_t>(n, std::max<rlim_t>(1, files.rlim_cur / 8)));
    std::string failure;
    for (unsigned i = 0; i < n; ++i) {
      auto loop = std::make_unique<ServerLoop>(service, *headerBudget);
      if (int err = loop->events.failure()) {
        failure = "event loop: cannot create epoll or eventfd: " + lowerErrorText(err);
        break;
      }
      ServerLoop* l = loop.get();
      loops.push_back(std::move(loop));
      try {
        threads.emplace_back([l] {
          // Writes to a peer that has gone must fail with EPIPE, never end the
          // process.
          blockSigpipe();
          // A loop never waits for standard error: what it logs is owed
          // (log/log.h), and its connections wait for it instead.
          neverWaitForLog();
          l->events.run();
        });
      } catch (const std::system_error& e) {
        loops.pop_back();
        failure = "event loop: cannot start a thread: " + lowerErrorText(e.code().value());
        break;
      }
    }
    if (loops.empty()) return failure;
    // Accepting begins once every loop exists, so that the first clients
    // are spread over all of them.
    for (auto& l : loops) {
      ServerLoop* sl = l.get();
      sl->events.post([this, sl] { acceptConnections(sl->events, *sl, *this); });
    }
    return std::nullopt;
  }

  // Accepting has failed for good on a loop (or the server stops): serve()
  // returns `text`, the first such failure.
  void acceptEnded(std::string text) {
    std::lock_guard<std::mutex> lock(endMutex);
    if (!endText) endText = std::move(text);
    endChanged.notify_all();
  }

  std::string acceptFailureText(int e) const {
    return "accept tcp " + localAddressText + ": accept4: " + lowerErrorText(e);
  }
};

namespace {

// A connection accepted and lost before it could be served. Its line has no
// connection to wait for it, like the accept-error lines; one that cannot
// be made either (no memory) is not written.
void lostConnection(const sockaddr* peer, socklen_t peerLen, const char* what) {
  try {
    logLineNoWait(panicLine(peerAddressText(peer, peerLen), what, ""));
  } catch (...) {
  }
}

// How many connections a loop accepts before its other work of the turn
// comes: a burst of new clients is spread over the loops that are awake
// instead of landing on the first one woken.
constexpr int kAcceptsPerTurn = 4;

// A loop's share of accepting: it waits for the listening socket, accepts
// what it can, and serves each connection it accepted itself, from start to
// end.
LoopRoot acceptConnections(EventLoop& events, ServerLoop& loop, Server::Impl& s) {
  IoState& listener = loop.listener;
  listener.fd = s.listenFd.get();
  if (!events.addShared(listener)) {
    s.acceptEnded("accept tcp " + s.localAddressText + ": epoll_ctl: " + lowerErrorText(errno));
    co_return;
  }
  // Out of the set while it pauses: a listener that stays readable would
  // otherwise wake this loop at once, again and again. False when it cannot
  // watch the listener again.
  auto pause = [&](EventLoop::Clock::time_point until) -> Task<bool> {
    events.remove(listener);
    listener.readable = false;
    co_await events.sleepUntil(until);
    if (events.addShared(listener)) co_return true;
    s.acceptEnded("accept tcp " + s.localAddressText + ": epoll_ctl: " + lowerErrorText(errno));
    co_return false;
  };
  for (;;) {
    co_await events.readable(listener);
    const EventLoop::Clock::time_point began = EventLoop::Clock::now();
    if (began < s.backoff.pausedUntil()) {
      if (!co_await pause(s.backoff.pausedUntil())) co_return;
      continue;
    }
    int accepted = 0;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      UniqueFd fd(::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        const int e = errno;
        // Nothing waiting: another loop took it.
        if (e == EAGAIN || e == EWOULDBLOCK) {
          listener.drained();
          break;
        }
        if (s.stopping.load() || !transientAcceptError(e)) {
          events.remove(listener);
          s.acceptEnded(s.acceptFailureText(e));
          co_return;
        }
        if (!co_await pause(s.backoff.failed(s.acceptFailureText(e)))) co_return;
        break;
      }
      s.backoff.succeeded(began);
      ++accepted;
      const sockaddr* from = reinterpret_cast<const sockaddr*>(&peer);
      try {
        startConnection(events, loop.place, std::move(fd), from, peerLen);
      } catch (const std::exception& e) {
        // No memory for the connection's frame: only this connection is
        // lost (its descriptor is closed as the failure unwinds), the panic
        // line says so, and accepting goes on.
        lostConnection(from, peerLen, e.what());
      }
    }
    // An arrival wakes the first loop in the listener's queue that waits,
    // and a loop joins the queue at its end when it registers: so a loop
    // that has accepted registers again, and the next client goes to a loop
    // that has not, rather than always to the same idle one.
    if (accepted > 0) {
      events.remove(listener);
      if (!events.addShared(listener)) {
        s.acceptEnded("accept tcp " + s.localAddressText + ": epoll_ctl: " + lowerErrorText(errno));
        co_return;
      }
    }
    if (listener.readable) co_await events.nextTurn();
  }
}

}  // namespace

Server::Server(Service service, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(service))) {
  // Before any connection allocates: a server's bursts give their memory
  // back (io/freed_memory.h).
  fixAllocatorThresholds();
  impl_->options = options;
  impl_->headerBudget =
      std::make_unique<HeaderBudget>(options.headerBudget ? options.headerBudget : HeaderBudget::defaultLimit());
}

size_t Server::headerBytesHeld() const { return impl_->headerBudget->held(); }

Server::~Server() {
  stop();
  for (auto& l : impl_->loops) l->events.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->listenFd.reset();
}

namespace {

struct OpenResult {
  UniqueFd fd;
  std::string failedCall;
  int err = 0;
};

OpenResult openListener(int family, int protocol, uint16_t port) {
  OpenResult r;
  // Non-blocking: the loops accept from it, and one that finds nothing
  // waiting (another loop took it) must not wait for the next client.
  UniqueFd owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  const int fd = owned.get();
  if (!owned) {
    r.failedCall = "socket";
    r.err = errno;
    return r;
  }
  // errno is taken before `owned` closes the descriptor on the way out.
  auto fail = [&](const char* call) {
    r.failedCall = call;
    r.err = errno;
    return std::move(r);
  };
  int one = 1, zero = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("setsockopt");
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
  }
  if (::listen(fd, 4096) != 0) return fail("listen");
  r.fd = std::move(owned);
  return r;
}

}  // namespace

std::optional<std::string> Server::listen() {
  const uint16_t port = impl_->options.port;
  OpenResult r;
  int family = AF_INET6;
  for (int fam : {AF_INET6, AF_INET}) {
    family = fam;
    // Multipath TCP where the kernel offers it; any failure there falls back
    // to plain TCP, and a failure of plain TCP is the one reported.
    r = openListener(fam, IPPROTO_MPTCP, port);
    if (!r.fd) r = openListener(fam, IPPROTO_TCP, port);
    if (r.fd) break;
    // Without a usable IPv6 stack the listener is IPv4 only.
    bool noIpv6 = fam == AF_INET6 && (r.err == EAFNOSUPPORT || r.err == EADDRNOTAVAIL ||
                                      (r.failedCall == "setsockopt" && r.err == ENOPROTOOPT));
    if (!noIpv6) break;
  }
  if (!r.fd) {
    return "listen tcp :" + std::to_string(port) + ": " + r.failedCall + ": " + lowerErrorText(r.err);
  }
  impl_->listenFd = std::move(r.fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl_->listenFd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  boundPort_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->localAddressText = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(boundPort_);
  return std::nullopt;
}

std::string Server::serve() {
  Impl& s = *impl_;
  if (s.loops.empty()) {
    if (std::optional<std::string> failure = s.startLoops()) return *failure;
  }
  // The loops accept; this thread only waits for accepting to end.
  std::unique_lock<std::mutex> lock(s.endMutex);
  s.endChanged.wait(lock, [&] { return s.endText.has_value(); });
  return *s.endText;
}

std::string Server::listenAndServe() {
  // Every connection holds a descriptor, and so does every file being sent.
  // The usual soft limit of 1024 would cap the server at about a thousand
  // clients while the hard limit allows far more; the hard limit is what the
  // operator set, the soft one only a default. Failing to raise it is not an
  // error: the server then backs off at the lower limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (std::optional<std::string> err = listen()) return *err;
  return serve();
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->listenFd) ::shutdown(impl_->listenFd.get(), SHUT_RDWR);
}

}  // namespace tovrin
