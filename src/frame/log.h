#pragma once
// The process logger: one line per call on standard error, prefixed with the
// local date and time ("2026/12/18 22:34:13 "), with a line feed added unless
// the message ends in one. Each line is composed in memory and written with one
// write while the logger's lock is held, so lines never interleave.
#include <string>
#include <string_view>

namespace tovrin {

void logLine(std::string_view message);

// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// For tests: the line logLine would write for `message` at Unix time `t`.
std::string composeLogLine(long long t, std::string_view message);

// Lines that leave together: each is composed when it is added, with the time
// read then, and all are written by write() in one write, in the order added,
// never interleaved with other lines. An event loop keeps one for the request
// lines of its turn; a request whose line is here waits until write() is done
// before it is served, so no line is kept past the point where its request
// goes on.
class LineBatch {
 public:
  void add(std::string_view message);
  void write();

 private:
  std::string lines_;
};

}  // namespace tovrin
