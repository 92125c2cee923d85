#include "server/socket_connection.h"

#include <coroutine>
#include <utility>

#include "io/socket.h"
#include "io/socket_address.h"

namespace tovrin {

namespace {

// What the root starts from: taken apart before its first suspension, so
// that a reference to it is all its frame keeps of it.
struct Accepted {
  EventLoop& loop;
  const ConnectionPlace& place;
  UniqueFd fd;
  PeerAddress peer;
};

// The root of a connection's coroutines: it starts at once, frees its frame
// when it ends, and is known to the loop meanwhile. Its frame comes from the
// allocator, sized as it is, not from the frame pool: it lives as long as
// the connection, and a pooled block would round it up.
struct ConnectionRoot {
  struct promise_type {
    EventLoop* loop;
    explicit promise_type(Accepted& a) : loop(&a.loop) {
      loop->track(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    ~promise_type() { loop->untrack(std::coroutine_handle<promise_type>::from_promise(*this)); }
    ConnectionRoot get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Connection::run() logs every failure of its connection and closes it;
    // what could still come here is a failure to log one (no memory left
    // for the panic line), and that too ends only this connection.
    void unhandled_exception() {}
  };
};

// Between requests the connection waits here, in this frame only.
ConnectionRoot serve(Accepted& a) {
  Socket socket(a.loop, std::move(a.fd));
  Connection connection(socket, a.place, std::move(a.peer));
  if (!socket.open()) co_return;
  // (Written so: g++ 12 miscompiles this loop as `for (;;)` with a
  // co_return inside, the frame's first resumption landing nowhere.)
  bool open = true;
  while (open) {
    co_await connection.nextInput();
    open = co_await connection.run();
  }
}

}  // namespace

void startConnection(EventLoop& loop, const ConnectionPlace& place, UniqueFd fd, const sockaddr* peer,
                     socklen_t peerLen) {
  Accepted a{loop, place, std::move(fd), PeerAddress(peer, peerLen)};
  serve(a);
}

}  // namespace tovrin
