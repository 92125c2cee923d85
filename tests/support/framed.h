#pragma once
// A framed reply as the bytes a client receives: what the connection would
// send of the segments (file ranges read in), and a producer's body framed
// step by step as the connection sends it.
#include <unistd.h>

#include <span>
#include <string>

#include "http/framing.h"
#include "http/reply.h"

namespace tovrin::testing {

// The segments' bytes, with file segments read in.
inline std::string flattenSegments(std::span<const BodySegment> segments) {
  std::string out;
  for (const BodySegment& s : segments) {
    if (!s.isFile()) {
      out.append(s.bytes);
      continue;
    }
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(s.length));
    ssize_t got = ::pread(s.file->get(), out.data() + old, static_cast<size_t>(s.length), s.offset);
    out.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  }
  return out;
}

// Runs the rest of a producer's body in memory and frames it as the
// connection sends it, one step after the other; `close`, when given, is
// what becomes of the connection.
inline std::string framedSteps(ReplyRecord& reply, const UnreadBodyOutcome& body, const std::string& date,
                               bool* close = nullptr) {
  SteppedFraming framing(body, date);
  std::string out;
  do {
    out += flattenSegments(framing.next(reply).segments);
  } while (!framing.done(reply));
  if (close) *close = framing.outcome().close;
  return out;
}

}  // namespace tovrin::testing
