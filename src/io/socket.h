#pragma once
// A client's socket on an event loop: the descriptor it owns and what the loop
// last reported of it. The readiness bookkeeping is kept here and nowhere
// else: a read that finds the socket empty clears its readable mark, a send
// that finds it full clears its writable mark, and the loop sets them again
// when the next edge comes. Sockets are non-blocking; every wait is a
// suspension of the connection's coroutine.
#include <chrono>
#include <utility>

#include "base/unique_fd.h"
#include "io/event_loop.h"
#include "io/stream.h"

namespace tovrin {

class Socket final : public Stream {
 public:
  static constexpr auto kLinger = std::chrono::milliseconds(500);

  // Takes the connected, non-blocking descriptor `fd`.
  Socket(EventLoop& loop, UniqueFd fd) : loop_(loop), fd_(std::move(fd)) { io_.fd = fd_.get(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sets the options every client connection gets (no Nagle delay, TCP
  // keep-alive, a bound on unsent bytes) and registers the socket with its
  // loop; false when the loop refuses it.
  bool open();
  EventLoop& loop() { return loop_; }

  Task<size_t> recv(char* buf, size_t size) override;
  size_t recvNow(char* buf, size_t size) override;
  Task<bool> send(const char* data, size_t size, bool more) override;
  Task<bool> sendFile(int fileFd, int64_t offset, int64_t length) override;
  size_t sendNow(const char* data, size_t size, bool more) override;
  int64_t sendFileNow(int fileFd, int64_t offset, int64_t length) override;
  void cork(bool on) override;
  Task<void> lingeringClose(std::span<char> scratch) override;
  void close() override;
  bool isOpen() const override { return static_cast<bool>(fd_); }
  bool readReady() const override { return !fd_ || io_.readable; }
  void resumeWhenReadReady(std::coroutine_handle<> h) override { io_.reader = h; }

 private:
  // Waits until the loop reports the socket writable again.
  auto writable() {
    io_.writable = false;
    return loop_.writable(io_);
  }

  EventLoop& loop_;
  UniqueFd fd_;
  IoState io_;
};

}  // namespace tovrin
