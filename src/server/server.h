#pragma once
// The HTTP/1.x server: one listening socket (dual-stack where the host allows
// it, Multipath TCP where the kernel offers it) and a pool of event loops,
// each accepting connections from it and serving those it accepted, one
// coroutine per connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "route/service.h"

namespace tovrin {

struct ServerOptions {
  uint16_t port = 8080;
  unsigned threads = 0;  // event-loop threads; 0: one per CPU this process may run on
  // Most bytes that unfinished header blocks of all connections may hold
  // together; 0: a quarter of the machine's physical memory, read when the
  // server is made. Tests lower it; the service keeps the default.
  size_t headerBudget = 0;
};

class Server {
 public:
  Server(Service service, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener; on failure returns its text, e.g.
  // "listen tcp :8080: bind: address already in use".
  std::optional<std::string> listen();
  // The port actually bound (differs from options.port when that is 0).
  uint16_t boundPort() const { return boundPort_; }
  // Starts the event loops, which accept connections until accepting fails
  // for good; waits for that and returns the failure. The loops go on
  // serving the connections they have until the server is destroyed.
  std::string serve();
  // Raises the process's soft limit on open descriptors to its hard limit,
  // then opens the listener and serves; returns only with a failure.
  std::string listenAndServe();

  // Ends serve() from another thread (tests).
  void stop();

  // Bytes that unfinished header blocks hold right now, of the budget.
  size_t headerBytesHeld() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t boundPort_ = 0;
};

// The number of CPUs this process may run on (its affinity mask).
unsigned availableCpus();

}  // namespace tovrin
