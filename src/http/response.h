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
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/inline_vector.h"
#include "base/unique_fd.h"
#include "http/header.h"
#include "http/reply.h"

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
  // Writes the next part of the body. A step that throws fails the body as
  // Failed does, but for what is still buffered, which is lost: what had
  // left the buffer is sent, and the failure then ends the connection with
  // the panic line, as a failed handler's does.
  virtual Step step(ResponseWriter& w) = 0;
  // The reply ends before the body is complete (the client has gone, or the
  // connection ends for another reason): step is not called again, and what
  // the producer holds is to be given back now.
  virtual void stop() {}
};

// The handler's header fields, reached one call at a time: the writer lends
// no reference to them, so none kept from before the status can change what
// is sent after it. Until the status is sent, a change is part of the reply;
// from then on the handler sees its fields as they were then, and what it
// changes is seen by nothing else. Take it anew from ResponseWriter::header()
// where it is used; it is valid while its writer is.
class HeaderFields {
 public:
  const std::string* get(std::string_view name) const { return fields().get(name); }
  std::string_view value(std::string_view name) const { return fields().value(name); }
  bool has(std::string_view name) const { return fields().has(name); }
  template <typename Name, typename Value>
  void set(Name name, Value&& value) {
    fields().set(name, std::forward<Value>(value));
  }
  template <typename Name, typename Value>
  void add(Name name, Value&& value) {
    fields().add(name, std::forward<Value>(value));
  }
  // Sets each field in turn, in one pass (Header::set).
  void set(std::span<const ServerField> list) { fields().set(list); }
  void del(std::string_view name) { fields().del(name); }
  // Appends a field as it stands, its name unchecked, as filling the list of
  // fields by hand does; the framing leaves out a name that is no token.
  void addUnchecked(std::string name, std::string value) {
    fields().fields().push_back({std::move(name), std::move(value)});
  }

 private:
  friend class ResponseWriter;
  explicit HeaderFields(ReplyRecord& reply) : reply_(&reply) {}
  Header& fields() const { return reply_->handlerFields(); }

  ReplyRecord* reply_;
};

class ResponseWriter {
 public:
  static constexpr size_t kBufferSize = ReplyRecord::kBufferSize;

  // Records into `reply`, which outlives the writer.
  explicit ResponseWriter(ReplyRecord& reply) : reply_(reply) {}
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The handler's fields (HeaderFields). Changes after the status is sent
  // have no effect on the response.
  HeaderFields header() { return HeaderFields(reply_); }

  // Sends the status once; later calls are ignored. A code outside 100..999
  // throws (the handler fails). 1xx other than 101 is an interim reply.
  void writeHeader(int code) { reply_.writeHeader(code); }
  // Sets a field under each of `names` with the value of the same place in
  // `values` (as header().set does, in turn) and sends the status: the same
  // as those calls, and cheaper when nothing was set before and the status
  // is final with a body (the record then holds the fields as they stand:
  // HeldFields). One value for each name.
  void writeHeader(int code, const HeldNames& names, std::span<const ServerValue> values) {
    reply_.writeHeader(code, names, values);
  }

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
  bool bodyIgnored() const { return reply_.produced_ && reply_.request_.isHead; }

 private:
  ReplyRecord& reply_;
};

}  // namespace tovrin
