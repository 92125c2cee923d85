#include "io/socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/sigpipe.h"

namespace tovrin {

namespace {

constexpr int kUnsentLimit = 256 * 1024;

// A request's reads and sends call the kernel straight, not through the C
// library's recv(2) and send(2). Those are cancellation points: in a process
// with more than one thread, every call switches the thread's cancellation
// state on and off around the system call, which costs more than the rest
// of the wrapper. No thread of the server is ever cancelled
// (pthread_cancel is not used anywhere), so that is all it would buy. The
// system calls are the same (recv and send are recvfrom and sendto without
// an address), and so are the results: -1 with errno on failure.
// Under the address and thread sanitizers the wrappers stay: they watch
// what the calls read and write, and the thread sanitizer learns from them
// what one thread's send makes known to another's receive.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
ssize_t recvDirect(int fd, void* buf, size_t size, int flags) { return ::recv(fd, buf, size, flags); }
ssize_t sendDirect(int fd, const void* data, size_t size, int flags) { return ::send(fd, data, size, flags); }
#else
ssize_t recvDirect(int fd, void* buf, size_t size, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, size, flags, nullptr, nullptr);
}
ssize_t sendDirect(int fd, const void* data, size_t size, int flags) {
  return ::syscall(SYS_sendto, fd, data, size, flags, nullptr, 0);
}
#endif

}  // namespace

bool Socket::open() {
  const int fd = fd_.get();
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
  return loop_.add(io_);
}

size_t Socket::recvNow(char* buf, size_t size) {
  for (;;) {
    if (!fd_) return 0;
    if (!io_.readable) return kWouldWait;
    ssize_t n = recvDirect(fd_.get(), buf, size, 0);
    if (n > 0) {
      // Less than asked for: the socket is drained, and the loop says so
      // again when more arrives.
      if (static_cast<size_t>(n) < size) io_.drained();
      return static_cast<size_t>(n);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    io_.drained();
  }
}

Task<size_t> Socket::recv(char* buf, size_t size) {
  size_t n;
  while ((n = recvNow(buf, size)) == kWouldWait) co_await loop_.readable(io_);
  co_return n;
}

size_t Socket::sendNow(const char* data, size_t size, bool more) {
  // Once the socket is full the loop reports it writable again with the
  // next edge: what is left waits for that in send().
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = sendDirect(fd_.get(), data + sent, size - sent, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return kSendFailed;
  }
  return sent;
}

Task<bool> Socket::send(const char* data, size_t size, bool more) {
  for (;;) {
    const size_t n = sendNow(data, size, more);
    if (n == kSendFailed) co_return false;
    data += n;
    size -= n;
    if (size == 0) co_return true;
    co_await writable();
  }
}

int64_t Socket::sendFileNow(int fileFd, int64_t offset, int64_t length) {
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(fd_.get(), fileFd, &off, want);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) return kFileSendFailed;  // the file is shorter than it was: end the body here
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    // A sendfile(2) to a peer that has gone leaves SIGPIPE pending here.
    if (errno == EPIPE) dropPendingSigpipe();
    return kFileSendFailed;
  }
  return length - left;
}

Task<bool> Socket::sendFile(int fileFd, int64_t offset, int64_t length) {
  for (;;) {
    const int64_t n = sendFileNow(fileFd, offset, length);
    if (n == kFileSendFailed) co_return false;
    offset += n;
    length -= n;
    if (length <= 0) co_return true;
    co_await writable();
  }
}

void Socket::cork(bool on) {
  if (!fd_) return;
  int value = on ? 1 : 0;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

Task<void> Socket::lingeringClose(std::span<char> scratch) {
  ::shutdown(fd_.get(), SHUT_WR);
  const EventLoop::Clock::time_point deadline = EventLoop::Clock::now() + kLinger;
  for (;;) {
    if (!co_await loop_.readableUntil(io_, deadline)) break;
    ssize_t n = ::recv(fd_.get(), scratch.data(), scratch.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n < 0 && errno != EINTR) io_.drained();
    // A full read: more is waiting, and a peer that goes on sending as fast
    // as it can would keep this loop from ever waiting. The bytes dropped
    // here take turns with the loop's other connections, like the unread
    // body they mostly belong to.
    if (n > 0 && static_cast<size_t>(n) == scratch.size()) co_await loop_.nextTurn();
  }
  close();
}

void Socket::close() {
  fd_.reset();
  io_.fd = -1;
}

}  // namespace tovrin
