#pragma once
// Runs a real server on an ephemeral loopback port inside the test process,
// and speaks raw bytes to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/ascii.h"
#include "server/server.h"

namespace tovrin::testing {

class TestServer {
 public:
  explicit TestServer(Service service, unsigned threads = 2)
      : TestServer(std::move(service), ServerOptions{.port = 0, .threads = threads}) {}
  // With options of the test's own (a lowered header budget); the port is
  // always an ephemeral one.
  TestServer(Service service, ServerOptions options) : server_(std::move(service), withEphemeralPort(options)) {
    if (auto err = server_.listen()) throw std::runtime_error(*err);
    thread_ = std::thread([this] { server_.serve(); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_.boundPort(); }
  size_t headerBytesHeld() const { return server_.headerBytesHeld(); }

 private:
  static ServerOptions withEphemeralPort(ServerOptions options) {
    options.port = 0;
    return options;
  }

  Server server_;
  std::thread thread_;
};

// A client connection with a receive timeout, so a test that waits for bytes
// that never come fails instead of hanging.
class Client {
 public:
  explicit Client(uint16_t port, const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes or `timeoutMs` passes without a byte; sets
  // closed() accordingly.
  std::string readUntilClose(int timeoutMs = 3000) {
    std::string out;
    for (;;) {
      std::optional<std::string> piece = readSome(timeoutMs);
      if (!piece) return out;
      if (piece->empty()) {
        closed_ = true;
        return out;
      }
      out += *piece;
    }
  }

  // Reads exactly `n` bytes (less if the peer closes or the time runs out).
  std::string readExactly(size_t n, int timeoutMs = 3000) {
    std::string out;
    while (out.size() < n) {
      if (pending_.empty()) {
        std::optional<std::string> piece = readRaw(timeoutMs);
        if (!piece) break;
        if (piece->empty()) {
          closed_ = true;
          break;
        }
        pending_ = std::move(*piece);
      }
      size_t take = std::min(n - out.size(), pending_.size());
      out.append(pending_, 0, take);
      pending_.erase(0, take);
    }
    return out;
  }

  // Reads one response: the header block and a body framed by Content-Length
  // or chunked encoding (none for HEAD or when `bodyless`).
  std::string readResponse(bool bodyless = false, int timeoutMs = 3000) {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      std::string b = readExactly(1, timeoutMs);
      if (b.empty()) return out;
      out += b;
    }
    const std::string lower = asciiLowerCase(out);
    if (bodyless) return out;
    size_t cl = lower.find("\r\ncontent-length: ");
    if (cl != std::string::npos) {
      size_t n = std::stoul(out.substr(cl + 18));
      return out + readExactly(n, timeoutMs);
    }
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string line;
        while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
          std::string b = readExactly(1, timeoutMs);
          if (b.empty()) return out + line;
          line += b;
        }
        out += line;
        size_t size = std::stoul(line, nullptr, 16);
        out += readExactly(size + 2, timeoutMs);
        if (size == 0) return out;
      }
    }
    return out;
  }

  bool closed() const { return closed_; }

  // True when the server has closed its side: a read sees the end of stream.
  bool seesClose(int timeoutMs = 3000) {
    readUntilClose(timeoutMs);
    return closed_;
  }

 private:
  std::optional<std::string> readSome(int timeoutMs) {
    if (!pending_.empty()) return std::exchange(pending_, std::string());
    return readRaw(timeoutMs);
  }
  std::optional<std::string> readRaw(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
  }

  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

// Sends standard error to a temporary file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/tovrin-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Waits up to `ms` for `pred` to hold.
template <typename Pred>
bool eventually(Pred pred, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace tovrin::testing
