#pragma once
// What a connection reads its requests from and writes its replies to, and
// what it waits for besides: on the server a socket on an event loop, in tests
// bytes in memory. The connection's own logic (reading requests, serving
// them, dropping unread bodies, closing) is the same over either.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>

#include "io/task.h"

namespace tovrin {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is available, at most `size` bytes, waiting until there is
  // something; 0 at the end of the stream, on failure, or once closed.
  virtual Task<size_t> recv(char* buf, size_t size) = 0;
  // recv() without the wait, and so without a coroutine frame: what it would
  // give, or kWouldWait when it would have to wait first. The read of a
  // request that comes once the connection's idle wait has ended
  // (readable() below) is this one, and the usual keep-alive request is
  // read without a frame.
  static constexpr size_t kWouldWait = SIZE_MAX;
  virtual size_t recvNow(char* buf, size_t size) = 0;
  // Sends all `size` bytes, waiting while the peer does not take them; false
  // on failure. `more`: further bytes of the same reply follow at once.
  virtual Task<bool> send(const char* data, size_t size, bool more) = 0;
  // Sends `length` bytes of the open file `fileFd` from `offset`; false on
  // failure or when the file ends first.
  virtual Task<bool> sendFile(int fileFd, int64_t offset, int64_t length) = 0;
  // send() and sendFile() without the wait, and so without a coroutine
  // frame: they send what the peer takes at once and tell how much that was,
  // all of it in the usual case (a socket with room), less when the rest
  // would have to wait; the rest then goes with send() or sendFile(), which
  // wait. A failure (of sendFile, the file ending first too) is kSendFailed
  // or kFileSendFailed, and is final: the waiting forms would fail alike.
  static constexpr size_t kSendFailed = SIZE_MAX;
  virtual size_t sendNow(const char* data, size_t size, bool more) = 0;
  static constexpr int64_t kFileSendFailed = -1;
  virtual int64_t sendFileNow(int fileFd, int64_t offset, int64_t length) = 0;
  // Holds back partial packets until uncorked, for a reply that mixes file
  // ranges and literal bytes.
  virtual void cork(bool on) = 0;
  // Sends nothing more, reads and drops what the peer still sends for a
  // while (so that the close does not turn into a reset that could destroy
  // the reply in flight), then closes. `scratch` takes the dropped bytes.
  virtual Task<void> lingeringClose(std::span<char> scratch) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;

  // The wait of an idle connection, which holds no coroutine frame of its
  // own: a recv() that waits keeps its frame and its caller's alive, and an
  // idle connection should be its objects and one small frame. True when a
  // read would not wait (input, the end of the stream or a failure is there
  // to read, or the stream is closed).
  virtual bool readReady() const = 0;
  // Resumes `h` once readReady(); only while it is not.
  virtual void resumeWhenReadReady(std::coroutine_handle<> h) = 0;

  // co_await stream.readable()
  auto readable() {
    struct Awaiter {
      Stream& stream;
      bool await_ready() const noexcept { return stream.readReady(); }
      void await_suspend(std::coroutine_handle<> h) { stream.resumeWhenReadReady(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }
};

// The turns of the loop a connection runs on: a long piece of work lets the
// other connections run between its steps. What else a connection waits for
// (its request line, lines it logged) is the server's (server/connection_log.h).
class Turns {
 public:
  virtual ~Turns() = default;
  // The number of the turn the loop is in: a connection counts the work it
  // does in one turn by it (the waits that end within the turn included).
  uint64_t turn() const { return turn_; }
  // Resumes `h` in the next turn.
  virtual void resumeNextTurn(std::coroutine_handle<> h) = 0;

  // co_await turns.nextTurn()
  auto nextTurn() {
    struct Awaiter {
      Turns& turns;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { turns.resumeNextTurn(h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

 protected:
  // Called by the loop as each turn begins.
  void beginTurn() { ++turn_; }

 private:
  uint64_t turn_ = 0;
};

}  // namespace tovrin
