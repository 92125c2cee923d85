#pragma once
// SIGPIPE, which a write to a pipe or socket whose reader has gone raises on
// the writing thread. The threads that write to peers or to standard error
// (the event loops, the log writer) keep it blocked, so such a write fails
// with EPIPE and the writer decides what it means; sendfile(2) has no
// MSG_NOSIGNAL, so blocking it is the only way for a socket's file ranges.
#include <signal.h>

namespace tovrin {

inline sigset_t sigpipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// Blocks SIGPIPE on the calling thread, for the rest of its life.
inline void blockSigpipe() {
  const sigset_t set = sigpipeOnly();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Takes a SIGPIPE that a failed write left pending on the calling thread
// (where it is blocked) off again, so that it is never delivered later.
inline void dropPendingSigpipe() {
  const sigset_t set = sigpipeOnly();
  timespec zero{0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace tovrin
