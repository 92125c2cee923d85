#pragma once
// The conditional request headers of a file reply, evaluated as pure
// functions of the request and the file's modification time. The site has no
// entity tag of its own, so no tag a client sends ever matches one of ours.
#include <ctime>
#include <string>

#include "http/header.h"
#include "http/request.h"

namespace tovrin {

// The outcome of one conditional header. None: absent, empty, not applicable
// or unreadable.
enum class Condition { None, True, False };

enum class ConditionVerdict {
  Continue,            // go on with the reply, honouring `range`
  NotModified,         // answer 304
  PreconditionFailed,  // answer 412 with no body
};

struct ConditionOutcome {
  ConditionVerdict verdict = ConditionVerdict::Continue;
  // The "Range" value left to honour; empty when there is none or when
  // "If-Range" dropped it. Only meaningful with Continue.
  std::string range;
};

// False for a modification time that is exactly the Unix epoch: such a time
// stands for "unknown", so it is neither sent as "Last-Modified" nor compared
// with dates.
bool hasModTime(const timespec& modTime);

// The file reply's conditions, in order: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since (GET and HEAD only, and only without
// If-None-Match), then Range with If-Range (GET and HEAD only). Each header
// is read from its first field line; the time is cut to whole seconds.
ConditionOutcome evaluateConditions(const Request& request, const timespec& modTime);

// "If-Modified-Since" alone, as the directory listing uses it: None for
// methods other than GET and HEAD; False means "not modified" (answer 304).
Condition checkIfModifiedSince(const Request& request, const timespec& modTime);

// Turns the reply's fields into those of a 304: the fields that describe a
// body are removed, "Last-Modified" stays. `Fields`: a Header, or the
// handler's HeaderFields.
template <typename Fields>
void stripForNotModified(Fields&& reply) {
  reply.del("Content-Type");
  reply.del("Content-Length");
  reply.del("Content-Encoding");
}

}  // namespace tovrin
