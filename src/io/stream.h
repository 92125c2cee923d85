#pragma once
// What a connection reads its requests from and writes its replies to, and
// what it waits for besides: on the server a socket on an event loop, in tests
// bytes in memory. The connection's own logic (reading requests, serving
// them, dropping unread bodies, closing) is the same over either.
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "io/task.h"
#include "log/log_backlog.h"

namespace tovrin {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is available, at most `size` bytes, waiting until there is
  // something; 0 at the end of the stream, on failure, or once closed.
  virtual Task<size_t> recv(char* buf, size_t size) = 0;
  // Sends all `size` bytes, waiting while the peer does not take them; false
  // on failure. `more`: further bytes of the same reply follow at once.
  virtual Task<bool> send(const char* data, size_t size, bool more) = 0;
  // Sends `length` bytes of the open file `fileFd` from `offset`; false on
  // failure or when the file ends first.
  virtual Task<bool> sendFile(int fileFd, int64_t offset, int64_t length) = 0;
  // Holds back partial packets until uncorked, for a reply that mixes file
  // ranges and literal bytes.
  virtual void cork(bool on) = 0;
  // Sends nothing more, reads and drops what the peer still sends for a
  // while (so that the close does not turn into a reset that could destroy
  // the reply in flight), then closes. `scratch` takes the dropped bytes.
  virtual Task<void> lingeringClose(std::span<char> scratch) = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

// The turns of the loop a connection runs on: a long piece of work lets the
// other connections run between its steps, and request lines are written
// together once per turn, before their requests go on.
class Turns {
 public:
  virtual ~Turns() = default;
  // The number of the turn the loop is in: a connection counts the work it
  // does in one turn by it (waits for its lines included, which end within
  // the turn).
  uint64_t turn() const { return turn_; }
  // Resumes `h` in the next turn.
  virtual void resumeNextTurn(std::coroutine_handle<> h) = 0;
  // Queues a request line for this turn's write.
  virtual void queueLine(std::string_view line) = 0;
  // Resumes `h` once the lines queued so far have been written.
  virtual void resumeWhenLinesWritten(std::coroutine_handle<> h) = 0;
  // Resumes `h` once the log bytes of `ticket` (not 0) have left.
  virtual void resumeWhenLogged(LogTicket ticket, std::coroutine_handle<> h) = 0;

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
  // co_await turns.logged(ticket): goes on at once for the ticket 0.
  auto logged(LogTicket ticket) {
    struct Awaiter {
      Turns& turns;
      LogTicket ticket;
      bool await_ready() const noexcept { return ticket == 0; }
      void await_suspend(std::coroutine_handle<> h) { turns.resumeWhenLogged(ticket, h); }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this, ticket};
  }
  // co_await turns.linesWritten()
  auto linesWritten() {
    struct Awaiter {
      Turns& turns;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) { turns.resumeWhenLinesWritten(h); }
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
