#pragma once
// Log bytes that standard error could not take yet, kept in order for the
// thread that writes them out, and the callers to tell once their bytes have
// left. Every byte that enters the backlog has a place in one stream; a
// ticket is the place just after a caller's last byte, so "written" is one
// comparison. Pure bookkeeping, no I/O and no lock: LogOutput holds the lock.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// The end of a caller's bytes in the backlog's stream; 0: nothing waits.
using LogTicket = uint64_t;

class LogBacklog {
 public:
  // True while bytes wait or are being written: new bytes must then queue
  // behind them rather than be written at once.
  bool busy() const { return written_ < queued_; }

  // Queues `bytes` (not empty) after everything queued before; returns its
  // ticket.
  LogTicket append(std::string_view bytes);

  // For the writing thread: the bytes to write next, in order; empty when
  // nothing waits. The view stays valid until the next call of next() or
  // wrote(): append() never touches the bytes that next() handed out.
  std::string_view next();

  // The first `n` bytes of what next() returned have left (or were given up).
  void wrote(size_t n);

  bool done(LogTicket t) const { return t <= written_; }

  // Runs `fn` once `t` is done: at once (here) when it is already, otherwise
  // it is kept and handed back by takeDone().
  void whenDone(LogTicket t, std::function<void()> fn);

  // The kept functions whose tickets are done, in the order of their tickets.
  std::vector<std::function<void()>> takeDone();

 private:
  struct Waiting {
    LogTicket ticket;
    std::function<void()> fn;
  };

  std::string pending_;  // queued, not handed out yet
  std::string writing_;  // handed out by next(); writing_[offset_..] not written yet
  size_t offset_ = 0;
  uint64_t queued_ = 0;   // bytes ever queued
  uint64_t written_ = 0;  // of those, bytes written
  std::vector<Waiting> waiting_;
};

}  // namespace tovrin
