#pragma once
// A connection on the server: the accepted socket on its event loop and the
// connection that serves it, kept in the frame of the coroutine that runs
// them. So an idle connection is one allocation: the frame, with the socket,
// the connection (server/connection.h) and the wait for its next input.
#include <sys/socket.h>

#include "base/unique_fd.h"
#include "io/event_loop.h"
#include "server/connection.h"

namespace tovrin {

// Serves the accepted, non-blocking socket `fd` from the peer `peer` on
// `loop` (on its thread) until the connection ends. Its coroutine is known
// to the loop meanwhile, so that a loop torn down first destroys it. `place`
// is the loop's and outlives the connection.
void startConnection(EventLoop& loop, const ConnectionPlace& place, UniqueFd fd, const sockaddr* peer,
                     socklen_t peerLen);

}  // namespace tovrin
