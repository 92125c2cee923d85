#pragma once
// Log bytes that standard error could not take yet, kept in order for the
// thread that writes them out, and the callers to tell once their bytes have
// left. Every byte that enters the backlog has a place in one stream; a
// ticket is the place just after a caller's last byte, so "written" is one
// comparison. Pure bookkeeping, no I/O and no lock: LogOutput holds the lock.
//
// A stall can queue hundreds of megabytes (every connection's request line
// waits here, and a line may be a megabyte long). The bytes are kept in
// blocks, and each block is freed as soon as it has been written: the backlog
// shrinks while it drains and holds nothing once it is empty. Large blocks
// are mappings of their own, so what they held goes back to the system when
// they are freed, whatever the allocator would keep.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

namespace tovrin {

// The end of a caller's bytes in the backlog's stream; 0: nothing waits.
using LogTicket = uint64_t;

class LogBacklog {
 public:
  // Blocks start small and double, up to this size; from kMapThreshold on a
  // block is a mapping.
  static constexpr size_t kSmallestBlock = 4096;
  static constexpr size_t kLargestBlock = 1024 * 1024;
  static constexpr size_t kMapThreshold = 128 * 1024;

  LogBacklog() = default;
  ~LogBacklog();
  LogBacklog(const LogBacklog&) = delete;
  LogBacklog& operator=(const LogBacklog&) = delete;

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

  // Bytes of storage the backlog holds now (blocks, written or not); 0 once
  // everything queued has been written.
  size_t bytesHeld() const { return held_; }

  // Runs `fn` once `t` is done: at once (here) when it is already, otherwise
  // it is kept and handed back by takeDone().
  void whenDone(LogTicket t, std::function<void()> fn);

  // The kept functions whose tickets are done, in the order of their tickets.
  std::vector<std::function<void()>> takeDone();

 private:
  struct Block {
    char* data = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    size_t offset = 0;    // data[offset..size] not written yet
    bool sealed = false;  // handed out by next(): append() adds no more to it
  };
  struct Waiting {
    LogTicket ticket;
    std::function<void()> fn;
  };

  Block allocate(size_t capacity);
  void free(Block& b);

  std::deque<Block> blocks_;  // the front one is written first
  size_t held_ = 0;
  uint64_t queued_ = 0;   // bytes ever queued
  uint64_t written_ = 0;  // of those, bytes written
  std::vector<Waiting> waiting_;
};

}  // namespace tovrin
