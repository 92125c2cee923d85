#include "server/socket_connection.h"

#include <coroutine>
#include <cstddef>
#include <utility>

#include "io/frame_slab.h"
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

// The root of a connection's coroutines: it starts at once and frees its
// frame when it ends. Its frame is in its loop's slab of root frames
// (EventLoop::rootFrames), sized as it is and packed with the others, not
// from the frame pool: it lives as long as the connection, and a pooled
// block would round it up. The loop destroys it if it is torn down first.
struct ConnectionRoot {
  struct promise_type {
    static void* operator new(std::size_t size, Accepted& a) { return a.loop.rootFrames().allocate(size); }
    static void operator delete(void* frame, std::size_t) noexcept { FrameSlab::free(frame); }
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
  // co_return inside, or as a `do` loop on what run() returns, the frame's
  // first resumption landing nowhere. And with no local of its own, which
  // would be a field of every idle connection's frame.)
  while (connection.open()) {
    co_await connection.nextInput();
    co_await connection.run();
  }
}

}  // namespace

void startConnection(EventLoop& loop, const ConnectionPlace& place, UniqueFd fd, const sockaddr* peer,
                     socklen_t peerLen) {
  Accepted a{loop, place, std::move(fd), PeerAddress(peer, peerLen)};
  serve(a);
}

}  // namespace tovrin
