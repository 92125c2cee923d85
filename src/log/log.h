#pragma once
// The process logger: one line per call on standard error, prefixed with the
// local date and time ("2026/12/18 22:34:13 "), with a line feed added unless
// the message ends in one. Each line is composed in memory and written with one
// write while the logger's lock is held, so lines never interleave.
//
// A standard error that stops taking bytes (a pipe or terminal whose reader
// stalls) never holds up a thread that must not wait: its lines are kept, in
// order, and written by a thread of the logger's own (log/log_output.h).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "log/log_backlog.h"

namespace tovrin {

// Looks at what standard error is, once, and from then on writes to it in
// the way that suits it (log/log_output.h). Until it is called, lines go
// out with plain blocking writes on descriptor 2, whatever it is at the time.
// Call it at start, before any other thread logs.
void prepareLogOutput();

// Marks the calling thread as one that must never wait for standard error
// (an event-loop thread): its logLine calls return at once, their lines left
// to go out in order when standard error takes them.
//
// Such a line is owed: whatever work logged it (a connection's handler or a
// step of its reply) must not go on past it. The work takes the debt with
// takeOwedLogTicket() once its synchronous part is done, and waits for the
// ticket before it goes on, so no line waits in the backlog without somebody
// waiting for it, and the backlog is bounded by the work that waits.
void neverWaitForLog();

// Writes one line; on any other thread than those marked above, returns once
// the line has left.
void logLine(std::string_view message);

// On a thread marked above: the ticket of the lines logLine wrote on it since
// the last call and that had not left then; 0 when there were none. The
// caller owns them and waits for the ticket (whenLogWritten) before it goes
// on.
LogTicket takeOwedLogTicket();

// Writes one line and returns without waiting for standard error: 0 when the
// line has left, else its ticket, which the caller must wait for before it
// writes many more (logWrittenBy), so that what it leaves waiting stays
// bounded.
LogTicket logLineNoWait(std::string_view message);

// Waits until the bytes of `ticket` have left or `deadline` has passed; true
// when they have left.
bool logWrittenBy(LogTicket ticket, std::chrono::steady_clock::time_point deadline);

// Writes the line, waits until it has left, then ends the process at once
// with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Runs `fn` once the bytes of `ticket` have left: at once on this thread when
// they have already (or the ticket is 0), otherwise on the logger's thread,
// so `fn` must be quick, thread-safe and must not log.
void whenLogWritten(LogTicket ticket, std::function<void()> fn);

// Lines that leave together: each is composed when it is added, with the time
// read then, and all are written by write() in one write, in the order added,
// never interleaved with other lines. An event loop keeps one for the request
// lines of its turn; a request whose line is here waits until its line has
// left before it is served, so no line is kept past the point where its
// request goes on.
class LineBatch {
 public:
  void add(std::string_view message);
  // Adds the line whose message `compose(text)` appends to `text`, composed
  // straight after the line's time prefix: the same bytes as add() of that
  // message, with no copy of the message made first. `compose` only
  // appends.
  template <typename Compose>
  void addComposed(Compose&& compose) {
    size_t messageStart = beginLine();
    compose(lines_);
    endLine(messageStart);
  }
  // Adds the line whose message is `size` bytes that `fill(out)` writes,
  // every one of them, at `out`, straight after the line's time prefix: the
  // same bytes as add() of that message, placed in room the batch already
  // has (below), with no copy made first. For a message whose size is known
  // before it is made (the usual request line).
  template <typename Fill>
  void addFilled(size_t size, Fill&& fill) {
    fill(beginFilledLine(size));
    // The line feed is in place already, unless the message ends in one.
    if (size > 0 && lines_[used_ - 2] == '\n') --used_;
  }
  bool empty() const { return used_ == 0; }
  // Hands the lines on and empties the batch; returns 0 when they have left,
  // else the ticket to wait for (whenLogWritten).
  LogTicket write();

 private:
  // Appends the time prefix of a line; returns where its message starts.
  size_t beginLine();
  // Places the time prefix, room for `size` bytes of message and a line
  // feed; returns where the message goes.
  char* beginFilledLine(size_t size);
  // Ends the line whose message starts at `messageStart` with a line feed,
  // unless the message ends in one (as logLine does).
  void endLine(size_t messageStart);

  // The batch is the first used_ bytes of lines_. What lies past them is
  // room kept from earlier lines (and turns), which addFilled() writes over
  // without first sizing the string, whose every growth fills its new
  // bytes; the other ways of adding a line append to the string cut to the
  // batch, and write() hands on the batch alone.
  std::string lines_;
  size_t used_ = 0;
};

}  // namespace tovrin
