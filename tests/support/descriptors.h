#pragma once
// How many descriptors this process holds, for tests that check that nothing
// is left open. It opens none itself, so it also counts correctly in a child
// whose standard descriptors are closed.
#include <fcntl.h>

namespace tovrin::testing {

inline int openDescriptorCount() {
  int n = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

}  // namespace tovrin::testing
