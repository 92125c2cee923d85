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
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/sigpipe.h"
#include "base/unique_fd.h"
#include "io/event_loop.h"
#include "io/freed_memory.h"
#include "io/socket.h"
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

// An event loop of the server, with its request lines.
struct ServerLoop {
  ServerLoop(const Service& service, HeaderBudget& budget) : place{events, log, service, budget} {}
  EventLoop events;
  LoopLog log{events};
  ConnectionPlace place;  // what its connections share
};

// The accept loop's own lines ("http: Accept error: ..."). It must never wait
// for standard error: with descriptors used up and the log's reader stalled,
// waiting would keep it from serving once descriptors come back. So its
// lines go through the log's backlog like any other, and what it leaves
// there is bounded: at most kMaxWaiting of its lines wait at a time. When
// that many wait, it waits for the oldest, but only within the back-off
// delay it sleeps anyway; a failure whose line finds no room by then is not
// written. The back-off reaches 1 s within ten failures, so a reader stalled
// for several seconds costs no line, and one stalled for good costs a few
// hundred bytes, never more.
class AcceptLog {
 public:
  static constexpr size_t kMaxWaiting = 8;

  // Writes `line` unless there is no room for it by `deadline`.
  void write(const std::string& line, std::chrono::steady_clock::time_point deadline) {
    forgetWritten();
    if (waiting_.size() >= kMaxWaiting && logWrittenBy(waiting_.front(), deadline)) forgetWritten();
    if (waiting_.size() >= kMaxWaiting) return;
    if (LogTicket t = logLineNoWait(line)) waiting_.push_back(t);
  }

 private:
  void forgetWritten() {
    while (!waiting_.empty() && logWrittenBy(waiting_.front(), std::chrono::steady_clock::time_point::min()))
      waiting_.pop_front();
  }
  std::deque<LogTicket> waiting_;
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
  size_t next = 0;

  // Starts the event loops; returns the failure when not even one can run.
  // Each loop holds two descriptors (its epoll set and its wake-up). Under a
  // low limit on open files, loops for every CPU would take the descriptors
  // that connections need, so the loops take at most a quarter of the limit;
  // and when the system refuses a loop or its thread, the server runs with
  // the loops it has.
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
      EventLoop* l = &loop->events;
      loops.push_back(std::move(loop));
      try {
        threads.emplace_back([l] {
          // Writes to a peer that has gone must fail with EPIPE, never end the
          // process.
          blockSigpipe();
          // A loop never waits for standard error: what it logs is owed
          // (log/log.h), and its connections wait for it instead.
          neverWaitForLog();
          l->run();
        });
      } catch (const std::system_error& e) {
        loops.pop_back();
        failure = "event loop: cannot start a thread: " + lowerErrorText(e.code().value());
        break;
      }
    }
    if (loops.empty()) return failure;
    return std::nullopt;
  }

  void dispatch(UniqueFd fd, sockaddr_storage peer, socklen_t peerLen) {
    ServerLoop& loop = *loops[next];
    next = (next + 1) % loops.size();
    // The posted function owns the descriptor until the connection takes it,
    // so that it is closed even if the loop is torn down before running it.
    // (Posted functions are copyable, hence the shared owner.)
    loop.events.post([&loop, owned = std::make_shared<UniqueFd>(std::move(fd)), peer, peerLen] {
      startConnection(loop.events, loop.place, std::move(*owned), reinterpret_cast<const sockaddr*>(&peer), peerLen);
    });
  }
};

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
  UniqueFd owned(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol));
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
  AcceptLog log;
  int delayMs = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    UniqueFd fd(
        ::accept4(s.listenFd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      int e = errno;
      std::string text = "accept tcp " + s.localAddressText + ": accept4: " + lowerErrorText(e);
      if (s.stopping.load()) return text;
      if (transientAcceptError(e)) {
        delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        log.write("http: Accept error: " + text + "; retrying in " + formatDelay(delayMs), deadline);
        std::this_thread::sleep_until(deadline);
        continue;
      }
      return text;
    }
    delayMs = 0;
    s.dispatch(std::move(fd), peer, peerLen);
  }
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
