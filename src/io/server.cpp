#include "io/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <execinfo.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "io/event_loop.h"
#include "http/framing.h"
#include "io/header_budget.h"
#include "http/http_date.h"
#include "log/log.h"
#include "route/own_replies.h"
#include "io/read_buffer.h"
#include "log/request_log.h"
#include "http/response.h"
#include "io/task.h"
#include "http/chunked_body.h"
#include "http/request_parser.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace tovrin {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int64_t kMaxDiscard = 262144;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kMaxBacktrace = 65536;

std::string lowerErrorText(int err) {
  std::string s = std::strerror(err);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string captureBacktrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out.append(names ? names[i] : "?");
    out.push_back('\n');
  }
  std::free(names);
  return out;
}

// Transient accept failures: the call is retried after a back-off. Besides
// interruptions, exhausted descriptors and peers that vanished before being
// accepted, Linux reports network errors pending on the new connection here;
// they belong to that one client and must not end the server.
bool transientAcceptError(int e) {
  switch (e) {
    case EINTR: case EMFILE: case ENFILE: case EAGAIN: case ETIMEDOUT: case ECONNABORTED: case ECONNRESET:
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(int ms) { return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"; }

constexpr int kUnsentLimit = 256 * 1024;

void tuneConnection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Keep at most this much of a reply queued in the kernel unsent; the loop
  // adds more as it leaves. A large file otherwise goes into the socket whole
  // (up to the send buffer's limit, megabytes per connection), and on
  // loopback measurably shrinks the receive window the client grows for it.
  int unsentLimit = kUnsentLimit;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
}

// A sendfile(2) to a peer that has gone leaves SIGPIPE pending on the calling
// worker thread, where it is blocked; take it off again.
void dropPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// One connection: its socket, the bytes read but not yet used, and the loop
// of request, handler, response. Idle, it holds no read buffer: reads go into
// a per-thread buffer and only a remainder (a partial or pipelined request) is
// kept. What it keeps of an unfinished header block counts against the
// server's budget.
class Connection {
 public:
  Connection(EventLoop& loop, int fd, const Handler& handler, HeaderBudget& budget, std::string peer)
      : loop_(loop), fd_(fd), handler_(handler), budget_(budget), peer_(std::move(peer)) {
    io_.fd = fd;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers the socket with the loop; false when that fails.
  bool open() { return loop_.add(io_); }
  EventLoop& loop() { return loop_; }

  Task<void> run();
  // Reads, handles and answers one request; false once the connection is closed.
  Task<bool> serveOne(size_t got);

 private:
  // Reads what is available into the thread's buffer; 0 at end of stream or
  // on failure.
  Task<size_t> readSome();
  Task<bool> sendBytes(const char* data, size_t size, bool more);
  Task<bool> sendFile(int fileFd, int64_t offset, int64_t length);
  Task<bool> sendSegments(const std::vector<BodySegment>& segments);
  // Sends a reply whose body a producer makes after the handler.
  Task<bool> sendProduced(ResponseWriter& w, SteppedFraming& framing);
  // Reads and throws away `n` bytes of body; false when the stream ends first.
  Task<bool> discardBytes(int64_t n);
  Task<BodyOutcome> discardBody(const Request& req, int64_t alreadyRead);
  Task<void> lingeringClose();
  void closeNow();

  static char* threadBuffer() {
    thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
    return buf.get();
  }

  EventLoop& loop_;
  IoState io_;
  int fd_;
  const Handler& handler_;
  HeaderBudget& budget_;
  std::string peer_;
  ReadBuffer in_;  // unread input; empty between requests in the usual case
  bool afterPost_ = false;
};

Task<size_t> Connection::readSome() {
  char* buf = threadBuffer();
  for (;;) {
    if (fd_ < 0) co_return 0;
    co_await loop_.readable(io_);
    ssize_t n = ::recv(fd_, buf, kReadChunk, 0);
    if (n > 0) {
      // Less than asked for: the socket is drained, and the loop says so
      // again when more arrives.
      if (static_cast<size_t>(n) < kReadChunk) io_.drained();
      co_return static_cast<size_t>(n);
    }
    if (n == 0) co_return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    io_.drained();
  }
}

Task<bool> Connection::sendBytes(const char* data, size_t size, bool more) {
  while (size > 0) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      io_.writable = false;
      co_await loop_.writable(io_);
      continue;
    }
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::sendFile(int fileFd, int64_t offset, int64_t length) {
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(fd_, fileFd, &off, want);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than it was: end the body here
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io_.writable = false;
      co_await loop_.writable(io_);
      continue;
    }
    if (errno == EPIPE) dropPendingSigpipe();
    co_return false;
  }
  co_return true;
}

Task<bool> Connection::sendSegments(const std::vector<BodySegment>& segments) {
  // Literal bytes followed by more of the reply go with MSG_MORE, but
  // sendfile(2) takes no such flag: a file range followed by more bytes (the
  // parts of a multipart reply) would leave in a packet of its own. Corking
  // the socket for such a reply sends it in as few packets as it fills.
  bool cork = false;
  for (size_t i = 0; i + 1 < segments.size() && !cork; ++i) cork = segments[i].isFile();
  int on = 1;
  if (cork) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  bool ok = true;
  for (size_t i = 0; i < segments.size() && ok; ++i) {
    const BodySegment& s = segments[i];
    bool more = i + 1 < segments.size();
    ok = s.isFile() ? co_await sendFile(s.file->get(), s.offset, s.length)
                    : co_await sendBytes(s.bytes.data(), s.bytes.size(), more);
  }
  if (cork && fd_ >= 0) {
    int off = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  co_return ok;
}

Task<bool> Connection::sendProduced(ResponseWriter& w, SteppedFraming& framing) {
  // The body is made step by step and each step's pieces leave before the
  // next is made, so a client that reads slowly holds one step's bytes here
  // besides what the kernel buffers. Between steps the loop serves its other
  // connections.
  for (;;) {
    w.produceStep();
    if (!w.producing()) w.finish();
    const std::vector<BodySegment>& ready = framing.take(w);
    if (!ready.empty() && !co_await sendSegments(ready)) co_return false;
    if (!w.producing()) co_return true;
    co_await loop_.yield();
    if (fd_ < 0) co_return false;
  }
}

Task<bool> Connection::discardBytes(int64_t n) {
  int64_t fromBuffer = std::min<int64_t>(n, static_cast<int64_t>(in_.size()));
  in_.consume(static_cast<size_t>(fromBuffer));
  n -= fromBuffer;
  while (n > 0) {
    size_t got = co_await readSome();
    if (got == 0) co_return false;
    if (static_cast<int64_t>(got) > n) {
      // The rest belongs to the next request.
      in_.assign(threadBuffer() + n, got - static_cast<size_t>(n));
      n = 0;
    } else {
      n -= static_cast<int64_t>(got);
    }
  }
  co_return true;
}

Task<BodyOutcome> Connection::discardBody(const Request& req, int64_t alreadyRead) {
  BodyOutcome out;
  if (req.bodyFraming == BodyFraming::Length) {
    int64_t rest = req.contentLength - alreadyRead;
    if (rest >= kMaxDiscard) {
      out.tooLarge = true;
    } else if (rest > 0 && !co_await discardBytes(rest)) {
      out.discardFailed = true;
    }
    co_return out;
  }
  if (req.bodyFraming != BodyFraming::Chunked) co_return out;
  ChunkedBodyDecoder decoder;
  uint64_t data = 0;
  for (;;) {
    size_t consumed = 0;
    ChunkedBodyDecoder::Status st = decoder.feed(in_.view(), consumed, data);
    in_.consume(consumed);
    // The size is checked before the end: when the last chunks were already
    // buffered, the body ends in the same feed that takes it past the limit,
    // and how the bytes happened to arrive must not decide whether the
    // connection stays.
    if (data >= static_cast<uint64_t>(kMaxDiscard)) {
      out.tooLarge = true;
      co_return out;
    }
    if (st == ChunkedBodyDecoder::Status::Done) co_return out;
    if (st == ChunkedBodyDecoder::Status::Error) {
      out.discardFailed = true;
      co_return out;
    }
    size_t got = co_await readSome();
    if (got == 0) {
      out.discardFailed = true;
      co_return out;
    }
    in_.append(threadBuffer(), got);
  }
}

void Connection::closeNow() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  io_.fd = -1;
}

Task<void> Connection::lingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  in_.release();
  // Whatever the client still sends is read and dropped for a while, so that
  // the close does not turn into a reset that could destroy the reply in
  // flight.
  const EventLoop::Clock::time_point deadline = EventLoop::Clock::now() + kLinger;
  char* buf = threadBuffer();
  for (;;) {
    if (!co_await loop_.readableUntil(io_, deadline)) break;
    ssize_t n = ::recv(fd_, buf, kReadChunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n < 0 && errno != EINTR) io_.drained();
  }
  closeNow();
}

Task<void> Connection::run() {
  for (;;) {
    // Idle: nothing is held but the socket and this small frame; the state of
    // a request exists only while serveOne() runs.
    size_t got = 0;
    if (in_.empty()) {
      got = co_await readSome();
      if (got == 0) {
        closeNow();
        co_return;
      }
    }
    if (!co_await serveOne(got)) co_return;
  }
}

Task<bool> Connection::serveOne(size_t got) {
  RequestParser parser;
  parser.reset(afterPost_);
  Request req;
  // While the header block is unfinished, what it holds counts against the
  // budget: a block that would stay unfinished with more than the budget
  // allows is refused like one that is too large. A read that completes the
  // block is never refused.
  HeaderBudget::Share share(budget_);
  bool overBudget = false;
  RequestParser::Status st = RequestParser::Status::NeedMore;
  if (got > 0 && in_.empty()) {
    // The usual case: the whole request arrived in one read and is parsed
    // straight from the thread's buffer; only what follows it is kept.
    const char* buf = threadBuffer();
    st = parser.parse(std::string_view(buf, got), req);
    if (st == RequestParser::Status::Complete) {
      in_.assign(buf + parser.consumed(), got - parser.consumed());
    } else if (st == RequestParser::Status::NeedMore) {
      if (share.cover(got)) in_.assign(buf, got);
      else overBudget = true;
    }
  } else {
    if (got > 0) in_.append(threadBuffer(), got);
    st = parser.parse(in_.view(), req);
    if (st == RequestParser::Status::Complete) in_.consume(parser.consumed());
    else if (st == RequestParser::Status::NeedMore) overBudget = !share.cover(in_.size());
  }
  while (st == RequestParser::Status::NeedMore && !overBudget) {
    size_t more = co_await readSome();
    if (more == 0) {
      closeNow();
      co_return false;
    }
    in_.append(threadBuffer(), more);
    st = parser.parse(in_.view(), req);
    if (st == RequestParser::Status::Complete) in_.consume(parser.consumed());
    else if (st == RequestParser::Status::NeedMore) overBudget = !share.cover(in_.size());
  }
  share.release();
  if (overBudget || st == RequestParser::Status::Error) {
    const ParseError error = overBudget ? ParseError::HeaderTooLarge : parser.error();
    std::string_view reply = parseErrorReply(error);
    co_await sendBytes(reply.data(), reply.size(), false);
    if (error == ParseError::HeaderTooLarge) co_await lingeringClose();
    else closeNow();
    co_return false;
  }
  // A large block is taken into the request's fields now: its buffer goes,
  // and an empty one is not kept at all.
  in_.trim();
  req.remoteAddr = peer_;

  ResponseWriter w(req);
  Dispatched d;
  try {
    HandOff handOff;
    {
      HandOff::Running running(handOff);
      d = dispatchRequest(w, req, handler_);
    }
    while (const Handler* next = std::exchange(handOff.next, nullptr)) {
      co_await loop_.linesWritten();
      HandOff::Running running(handOff);
      (*next)(w, req);
    }
    // A body that a producer makes is finished as it is sent.
    if (!w.producing()) w.finish();
  } catch (const std::exception& e) {
    logLine(panicLine(peer_, e.what(), captureBacktrace()));
    closeNow();
    co_return false;
  }

  BodyOutcome body;
  if (!d.continueExpected && req.hasBody()) {
    if (d.bodyRead > 0 && !co_await discardBytes(d.bodyRead)) body.discardFailed = true;
    if (!body.discardFailed) body = co_await discardBody(req, d.bodyRead);
  }
  bool sent, close, linger;
  if (w.producing()) {
    SteppedFraming framing(body, currentHttpDate());
    sent = co_await sendProduced(w, framing);
    close = framing.close();
    linger = framing.linger();
  } else {
    FramedResponse framed = frameResponse(w, body, currentHttpDate());
    sent = co_await sendSegments(framed.segments);
    close = framed.close;
    linger = framed.linger;
  }
  if (!sent || close) {
    if (sent && linger) co_await lingeringClose();
    else closeNow();
    co_return false;
  }
  afterPost_ = req.method == "POST";
  co_return true;
}

// The root of a connection's coroutines: it owns the connection, starts at
// once, frees its frame when it ends, and is known to the loop meanwhile so
// that a loop torn down first can destroy it.
struct ConnectionRoot {
  struct promise_type {
    EventLoop* loop;
    explicit promise_type(std::unique_ptr<Connection>& c) : loop(&c->loop()) {
      loop->track(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    ~promise_type() { loop->untrack(std::coroutine_handle<promise_type>::from_promise(*this)); }
    ConnectionRoot get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() {}
  };
};

ConnectionRoot serveConnection(std::unique_ptr<Connection> conn) {
  try {
    co_await conn->run();
  } catch (...) {
    // Out of memory or the like: this connection ends, the others go on.
  }
}

}  // namespace

std::string panicLine(const std::string& peer, const std::string& what, const std::string& backtrace) {
  std::string line = "http: panic serving " + peer + ": " + what + "\n";
  line.append(backtrace, 0, std::min(backtrace.size(), kMaxBacktrace));
  return line;
}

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
  Handler handler;
  ServerOptions options;
  int listenFd = -1;
  std::string localAddressText;  // "[::]:8080" or "0.0.0.0:8080"
  std::atomic<bool> stopping{false};
  std::unique_ptr<HeaderBudget> headerBudget;
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<std::thread> threads;
  size_t next = 0;

  void startLoops() {
    unsigned n = options.threads ? options.threads : availableCpus();
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<EventLoop>());
    for (unsigned i = 0; i < n; ++i) {
      EventLoop* loop = loops[i].get();
      threads.emplace_back([loop] {
        // Writes to a peer that has gone must fail with EPIPE, never end the
        // process: sendfile(2) has no MSG_NOSIGNAL, so SIGPIPE stays blocked
        // on every event-loop thread.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        loop->run();
      });
    }
  }

  void dispatch(int fd, sockaddr_storage peer, socklen_t peerLen) {
    EventLoop& loop = *loops[next];
    next = (next + 1) % loops.size();
    loop.post([this, &loop, fd, peer, peerLen] {
      tuneConnection(fd);
      auto conn = std::make_unique<Connection>(loop, fd, handler, *headerBudget,
                                               peerAddressText(reinterpret_cast<const sockaddr*>(&peer), peerLen));
      if (!conn->open()) return;
      serveConnection(std::move(conn));
    });
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  impl_->headerBudget = std::make_unique<HeaderBudget>(options.headerBudget ? options.headerBudget
                                                                            : HeaderBudget::defaultLimit());
}

size_t Server::headerBytesHeld() const { return impl_->headerBudget->held(); }

Server::~Server() {
  stop();
  for (auto& l : impl_->loops) l->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
}

namespace {

struct OpenResult {
  int fd = -1;
  std::string failedCall;
  int err = 0;
};

OpenResult openListener(int family, int protocol, uint16_t port) {
  OpenResult r;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    r.failedCall = "socket";
    r.err = errno;
    return r;
  }
  auto fail = [&](const char* call) {
    r.failedCall = call;
    r.err = errno;
    ::close(fd);
    return r;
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
  r.fd = fd;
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
    if (r.fd < 0) r = openListener(fam, IPPROTO_TCP, port);
    if (r.fd >= 0) break;
    // Without a usable IPv6 stack the listener is IPv4 only.
    bool noIpv6 = fam == AF_INET6 && (r.err == EAFNOSUPPORT || r.err == EADDRNOTAVAIL ||
                                      (r.failedCall == "setsockopt" && r.err == ENOPROTOOPT));
    if (!noIpv6) break;
  }
  if (r.fd < 0) {
    return "listen tcp :" + std::to_string(port) + ": " + r.failedCall + ": " + lowerErrorText(r.err);
  }
  impl_->listenFd = r.fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(r.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boundPort_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->localAddressText = (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(boundPort_);
  return std::nullopt;
}

std::string Server::serve() {
  Impl& s = *impl_;
  if (s.loops.empty()) s.startLoops();
  int delayMs = 0;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::string text = "accept tcp " + s.localAddressText + ": accept4: " + lowerErrorText(e);
      if (s.stopping.load()) return text;
      if (transientAcceptError(e)) {
        delayMs = delayMs == 0 ? 5 : std::min(delayMs * 2, 1000);
        logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        continue;
      }
      return text;
    }
    delayMs = 0;
    s.dispatch(fd, peer, peerLen);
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
  if (impl_->listenFd >= 0) ::shutdown(impl_->listenFd, SHUT_RDWR);
}

}  // namespace tovrin
