#pragma once
// The server's connection over bytes in memory, with the loop's turns run by
// the test: what the client sends goes in piece by piece (each piece one
// read), what the connection sends is collected, and failures are injected
// where a socket would fail. It runs the same connection code as the server,
// so pipelining, keep-alive, unread bodies, the log point and the turns that
// connections take on a shared loop are tested without a socket, a thread or
// a clock.
//
// Failures are injected where the connection's own work runs: a handler that
// fails (failingHandler), a step of a reply made after the handler has
// returned (failingProducer), and the read buffer's storage that cannot grow
// (failReadBufferPast).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "io/read_buffer.h"
#include "io/socket_address.h"
#include "io/stream.h"
#include "log/log.h"
#include "route/request_log.h"
#include "server/connection.h"
#include "server/connection_log.h"
#include "server/header_budget.h"

namespace tovrin::testing {

// A handler that fails with `what` (std::runtime_error).
inline Service failingHandler(std::string what) {
  return Service([what](ResponseWriter&, Request&) { throw std::runtime_error(what); });
}

// A handler that sends 200 and leaves its body to a producer, which writes
// "step N\n" and 4 KiB in each step and fails with `what` in step `failAt` (counted from
// 1). The first `stepsInHandler` steps run inside the handler, the others
// after it has returned.
inline Service failingProducer(size_t failAt, std::string what, size_t stepsInHandler = 0) {
  struct Producer final : BodyProducer {
    size_t failAt;
    std::string what;
    size_t step_ = 0;
    Producer(size_t f, std::string w) : failAt(f), what(std::move(w)) {}
    Step step(ResponseWriter& w) override {
      if (++step_ == failAt) throw std::runtime_error(what);
      // More than the writer buffers, so that each step's bytes leave.
      w.write("step " + std::to_string(step_) + "\n" + std::string(2 * ResponseWriter::kBufferSize, 's'));
      return Step::More;
    }
  };
  return Service([failAt, what, stepsInHandler](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    w.continueWith(std::make_unique<Producer>(failAt, what), stepsInHandler);
  });
}

// The turns of an event loop, run by the test, in the server's order: the
// connections whose input arrived since the last turn, in the order it
// arrived; then those that yielded in the turn before; then the lines queued
// so far are written and the requests that waited for them go on, and again
// for the lines that these queue (their next, pipelined requests), at most
// 16 rounds a turn, as on the server.
class MemoryLoop final : public Turns, public ConnectionLog {
 public:
  MemoryLoop() = default;
  MemoryLoop(const MemoryLoop&) = delete;
  MemoryLoop& operator=(const MemoryLoop&) = delete;

  void runTurn() {
    beginTurn();
    resumeAll(ready_);
    resumeAll(yielded_);
    resumeLogged();
    for (int round = 0; round < 16 && !lineWaiters_.empty(); ++round) {
      written_.insert(written_.end(), queued_.begin(), queued_.end());
      queued_.clear();
      resumeAll(lineWaiters_);
    }
  }
  // Turns until nothing waits for one.
  void runTurns() {
    while (pending()) runTurn();
  }
  bool pending() const { return !ready_.empty() || !yielded_.empty() || !lineWaiters_.empty() || loggedReady(); }
  // Coroutines that wait for the next turn or for their lines.
  size_t waitingForTurn() const { return yielded_.size() + lineWaiters_.size(); }
  // Request lines queued and not yet written, and those written, in order.
  const std::vector<std::string>& queuedLines() const { return queued_; }
  const std::vector<std::string>& writtenLines() const { return written_; }
  // Coroutines that wait for lines they logged themselves.
  size_t waitingForLog() const { return loggedWaiters_.size(); }

  // A connection alone on its loop: the turns it yields come back at once,
  // as they do on a server loop that has nothing else to run.
  void runYielded() {
    while (!yielded_.empty()) {
      beginTurn();
      resumeAll(yielded_);
    }
  }
  // Input arrived for the reader `h`: it goes on in the next turn.
  void ready(std::coroutine_handle<> h) { ready_.push_back(h); }

  // --- Turns ---

  void resumeNextTurn(std::coroutine_handle<> h) override { yielded_.push_back(h); }

  // --- ConnectionLog ---

  void queueRequestLine(const Request& r) override {
    std::string message;
    appendRequestLogMessage(message, r);
    queued_.push_back(std::move(message));
  }
  void resumeWhenLinesWritten(std::coroutine_handle<> h) override { lineWaiters_.push_back(h); }
  // Coroutines waiting for lines they logged themselves go on in the turn
  // after the log has written them (at once, unless the test prepared a log
  // output that stalls).
  void resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) override {
    auto written = std::make_shared<std::atomic<bool>>(false);
    loggedWaiters_.push_back(LoggedWaiter{h, written});
    whenLogWritten(ticket, [written] { written->store(true); });
  }

 private:
  struct LoggedWaiter {
    std::coroutine_handle<> h;
    std::shared_ptr<std::atomic<bool>> written;
  };
  bool loggedReady() const {
    return std::any_of(loggedWaiters_.begin(), loggedWaiters_.end(),
                       [](const LoggedWaiter& w) { return w.written->load(); });
  }
  void resumeLogged() {
    for (size_t i = 0; i < loggedWaiters_.size();) {
      if (!loggedWaiters_[i].written->load()) {
        ++i;
        continue;
      }
      std::coroutine_handle<> h = loggedWaiters_[i].h;
      loggedWaiters_.erase(loggedWaiters_.begin() + static_cast<std::ptrdiff_t>(i));
      h.resume();
    }
  }
  static void resumeAll(std::vector<std::coroutine_handle<>>& handles) {
    std::vector<std::coroutine_handle<>> now;
    now.swap(handles);
    for (std::coroutine_handle<> h : now) h.resume();
  }

  std::vector<std::coroutine_handle<>> ready_;
  std::vector<std::coroutine_handle<>> yielded_;
  std::vector<std::string> queued_;
  std::vector<std::string> written_;
  std::vector<std::coroutine_handle<>> lineWaiters_;
  std::vector<LoggedWaiter> loggedWaiters_;
};

class MemoryConnection final : public Stream {
 public:
  // Alone on a loop of its own: each piece the client sends is read at once,
  // and the connection runs until it waits for the client or for its lines.
  explicit MemoryConnection(Service service, std::string peer = "127.0.0.1:40000",
                            size_t headerBudget = std::numeric_limits<size_t>::max() / 2)
      : MemoryConnection(nullptr, std::move(service), std::move(peer), headerBudget) {}
  // On `loop`, shared with other connections: what the client sends is read
  // in the loop's next turn (MemoryLoop::runTurn), as a socket's readiness is.
  MemoryConnection(MemoryLoop& loop, Service service, std::string peer = "127.0.0.1:40000",
                   size_t headerBudget = std::numeric_limits<size_t>::max() / 2)
      : MemoryConnection(&loop, std::move(service), std::move(peer), headerBudget) {}
  ~MemoryConnection() override {
    root_.handle.destroy();
    ReadBuffer::limitGrowthOnThisThread(SIZE_MAX);
  }
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;

  // --- the client's side ---

  // The client sends `bytes`; they arrive as one read (cut where the
  // connection reads less at a time). Alone on its loop, runs the connection
  // until it waits.
  void receive(std::string_view bytes) {
    if (!bytes.empty()) input_.emplace_back(bytes);
    wake();
  }
  // The client sends each byte of `bytes` as a read of its own.
  void receiveByteByByte(std::string_view bytes) {
    for (char c : bytes) receive(std::string_view(&c, 1));
  }
  // The client shuts down its sending side: reads see the end of the stream.
  void endInput() {
    inputEnded_ = true;
    wake();
  }
  // Sends fail once this many more bytes have been taken (the peer is gone).
  void failSendsAfter(size_t bytes) { sendRoom_ = bytes; }
  // The connection's read buffer cannot grow past `bytes` (as when memory
  // runs out), for as long as this connection lives.
  void failReadBufferPast(size_t bytes) { ReadBuffer::limitGrowthOnThisThread(bytes); }

  // What the connection has sent so far, and takes it out.
  const std::string& sent() const { return sent_; }
  std::string takeSent() { return std::exchange(sent_, std::string()); }

  // Bytes the connection has read of what the client sent.
  size_t bytesRead() const { return bytesRead_; }

  bool closed() const { return !open_; }
  bool lingered() const { return lingered_; }
  // The connection's coroutine has ended.
  bool done() const { return root_.handle.done(); }
  // What ended the connection's coroutine, if it failed.
  std::exception_ptr failure() const { return root_.handle.promise().error; }

  // --- the loop's side ---

  const std::vector<std::string>& queuedLines() const { return loop_.queuedLines(); }
  const std::vector<std::string>& writtenLines() const { return loop_.writtenLines(); }
  void runTurns() { loop_.runTurns(); }
  size_t waitingForTurn() const { return loop_.waitingForTurn(); }
  size_t waitingForLog() const { return loop_.waitingForLog(); }

  // --- Stream ---

  Task<size_t> recv(char* buf, size_t size) override {
    size_t n;
    while ((n = recvNow(buf, size)) == kWouldWait) co_await InputWait{*this};
    co_return n;
  }
  size_t recvNow(char* buf, size_t size) override {
    if (open_ && input_.empty() && !inputEnded_) return kWouldWait;
    if (!open_ || input_.empty()) return 0;
    std::string& front = input_.front();
    const size_t n = std::min(size, front.size());
    std::memcpy(buf, front.data(), n);
    front.erase(0, n);
    if (front.empty()) input_.pop_front();
    bytesRead_ += n;
    return n;
  }
  Task<bool> send(const char* data, size_t size, bool) override { co_return take(std::string_view(data, size)); }
  Task<bool> sendFile(int fileFd, int64_t offset, int64_t length) override {
    std::string bytes(static_cast<size_t>(length), '\0');
    ssize_t n = ::pread(fileFd, bytes.data(), bytes.size(), offset);
    if (n < 0) co_return false;
    bytes.resize(static_cast<size_t>(n));
    co_return take(bytes) && n == length;
  }
  // Never waits, so the no-wait forms take all or fail, as their waiting
  // forms do.
  size_t sendNow(const char* data, size_t size, bool) override {
    return take(std::string_view(data, size)) ? size : kSendFailed;
  }
  int64_t sendFileNow(int fileFd, int64_t offset, int64_t length) override {
    std::string bytes(static_cast<size_t>(length), '\0');
    ssize_t n = ::pread(fileFd, bytes.data(), bytes.size(), offset);
    if (n < 0) return kFileSendFailed;
    bytes.resize(static_cast<size_t>(n));
    return take(bytes) && n == length ? length : kFileSendFailed;
  }
  void cork(bool) override {}
  Task<void> lingeringClose(std::span<char>) override {
    lingered_ = true;
    close();
    co_return;
  }
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  bool readReady() const override { return !open_ || !input_.empty() || inputEnded_; }
  void resumeWhenReadReady(std::coroutine_handle<> h) override {
    reader_ = h;
    ++idleWaits_;
  }

  // Times the connection waited for input idle, in its owner's frame alone
  // (Connection::nextInput), rather than inside a read of a request.
  size_t idleWaits() const { return idleWaits_; }

 private:
  MemoryConnection(MemoryLoop* shared, Service service, std::string peer, size_t headerBudget)
      : service_(std::move(service)),
        budget_(headerBudget),
        shared_(shared != nullptr),
        loop_(shared ? *shared : ownLoop_),
        place_{loop_, loop_, service_, budget_},
        connection_(*this, place_, peerFromText(peer)),
        root_(drive(connection_)) {
    root_.handle.resume();
  }

  struct Root {
    struct promise_type {
      std::exception_ptr error;
      Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      std::suspend_always final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { error = std::current_exception(); }
    };
    std::coroutine_handle<promise_type> handle;
  };
  // As the server's root runs a connection (server/socket_connection.cpp).
  static Root drive(Connection& c) {
    while (c.open()) {
      co_await c.nextInput();
      co_await c.run();
    }
  }
  // "192.0.2.7:51234" or "[2001:db8::1]:40000" as the address accepted.
  static PeerAddress peerFromText(const std::string& text) {
    const size_t colon = text.rfind(':');
    const uint16_t port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1)));
    if (text.front() == '[') {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      if (::inet_pton(AF_INET6, text.substr(1, colon - 2).c_str(), &a.sin6_addr) != 1)
        throw std::invalid_argument("peer: " + text);
      return PeerAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
      throw std::invalid_argument("peer: " + text);
    return PeerAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }

  struct InputWait {
    MemoryConnection& conn;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { conn.reader_ = h; }
    void await_resume() const noexcept {}
  };

  void wake() {
    std::coroutine_handle<> h = std::exchange(reader_, nullptr);
    if (shared_) {
      if (h) loop_.ready(h);
      return;
    }
    if (h) h.resume();
    loop_.runYielded();
  }
  bool take(std::string_view bytes) {
    if (!open_) return false;
    const size_t n = std::min(bytes.size(), sendRoom_);
    sent_.append(bytes.substr(0, n));
    sendRoom_ -= n;
    return n == bytes.size();
  }

  Service service_;
  HeaderBudget budget_;
  MemoryLoop ownLoop_;
  bool shared_;
  MemoryLoop& loop_;
  ConnectionPlace place_;
  Connection connection_;
  std::deque<std::string> input_;
  bool inputEnded_ = false;
  std::coroutine_handle<> reader_;
  std::string sent_;
  size_t sendRoom_ = std::numeric_limits<size_t>::max();
  bool open_ = true;
  bool lingered_ = false;
  size_t bytesRead_ = 0;
  size_t idleWaits_ = 0;
  Root root_;
};

}  // namespace tovrin::testing
