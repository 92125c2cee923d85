#pragma once
// Owns one file descriptor and closes it on every way out.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace tovrin {

// The server opens and closes a request's files by calling the kernel
// straight, not through the C library's open(2) and close(2). Those are
// cancellation points: in a process with more than one thread every call
// switches the thread's cancellation state on and off around the system
// call. No thread of the server is ever cancelled (pthread_cancel is not used
// anywhere), so that is all it would buy. The system calls are the ones the
// wrappers make (open is openat from the current directory), and so are the
// results: -1 with errno on failure.
// Under the address and thread sanitizers the wrappers stay: they watch
// descriptors (the thread sanitizer learns from close that a descriptor's
// earlier uses are over before its number is handed out again).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline int closeFd(int fd) { return ::close(fd); }
inline int openReadOnly(const char* path, int flags) { return ::open(path, O_RDONLY | flags); }
#else
inline int closeFd(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }
// Opens `path` for reading with `flags` added (O_CLOEXEC, O_NONBLOCK...);
// never creates a file, so no mode is passed.
inline int openReadOnly(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | flags));
}
#endif

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tovrin
