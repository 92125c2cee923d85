#pragma once
// The response writer: a handler's face of its reply. A handler sets header
// fields before the status, sends the status, writes body bytes and file
// ranges, and may leave the rest of the body to a producer as its last act;
// that is all it can do. What it does is recorded in a reply record
// (http/reply.h), which the request cycle, the framing and the connection
// read; the writer gives no way to reach it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/header.h"
#include "http/reply.h"
#include "io/unique_fd.h"

namespace tovrin {

// The rest of a body that is made after the handler has returned, in steps of
// bounded work (a large directory listing). Each step writes through the
// writer exactly as the handler would have, so the bytes on the wire are the
// same as if it had all been written at once; the connection runs the steps
// as its socket drains and serves other connections between them.
class BodyProducer {
 public:
  enum class Step {
    More,    // call again
    Done,    // the body is complete
    Failed,  // the body cannot be completed: it ends short and the connection closes
  };
  virtual ~BodyProducer() = default;
  virtual Step step(ResponseWriter& w) = 0;
};

class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = ReplyRecord::kBufferSize;

  // Records into `reply`, which outlives the writer.
  explicit ResponseWriter(ReplyRecord& reply) : reply_(reply) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The handler's fields. Changes after the status is sent have no effect on
  // the response. Once the status is sent, take the fields anew through this
  // call rather than through a reference kept from before.
  Header& header() { return reply_.handlerFields(); }

  // Sends the status once; later calls are ignored. A code outside 100..999
  // throws (the handler fails). 1xx other than 101 is an interim reply.
  void writeHeader(int code) { reply_.writeHeader(code); }

  // Writes body bytes; sends 200 first when no status was sent.
  WriteResult write(std::string_view data) { return reply_.write(data); }

  // Writes `length` bytes of `file` from `offset` as body, without reading
  // them (they are read only if the type has to be detected from them).
  WriteResult writeFile(std::shared_ptr<const UniqueFd> file, int64_t offset, int64_t length) {
    return reply_.writeFile(std::move(file), offset, length);
  }

  // Leaves the rest of the body to `producer`, as the handler's last act.
  // Its first `stepsNow` steps run at once, as part of the handler: a body
  // that needs no more is then whole when the handler returns.
  void continueWith(std::unique_ptr<BodyProducer> producer, size_t stepsNow = 0) {
    reply_.continueWith(std::move(producer), stepsNow);
  }

  bool statusSent() const { return reply_.status_ != 0; }
  // True when more body bytes would change nothing on the wire: a HEAD reply
  // whose header block is settled.
  bool bodyIgnored() const { return reply_.produced_ && reply_.request_.isHead(); }

 private:
  ReplyRecord& reply_;
};

}  // namespace tovrin
