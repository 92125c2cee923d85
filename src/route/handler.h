#pragma once
#include <functional>

namespace tovrin {

class ResponseWriter;
struct Request;

// A request handler: records its reply into the response writer. A wrapper is
// a handler built from the handler it passes the request on to (`next`).
using Handler = std::function<void(ResponseWriter&, Request&)>;

// The rest of a chain, left to the server. While the server runs a handler on
// an event-loop thread, HandOff::current() is the running request's record. A
// wrapper whose last act would be next(w, r) may instead note &next here and
// return; the server then calls it with the same writer and request once the
// loop's turn is over (the request log does this, so that the lines of one
// turn leave with one write before any of their requests is served). Off the
// loop threads current() is null and wrappers call next themselves.
// Because of this, every wrapper placed outside a request log wrapper must
// pass the request on as its last act: the rest of the chain may run after
// its own call has returned. (Wrappers inside it, such as the prefix removal
// of the static site, may do work after next returns.)
struct HandOff {
  const Handler* next = nullptr;

  static HandOff*& current() {
    thread_local HandOff* running = nullptr;
    return running;
  }
  // Makes `h` the running request's record for the life of the object.
  struct Running {
    explicit Running(HandOff& h) { current() = &h; }
    ~Running() { current() = nullptr; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };
};

}  // namespace tovrin
