// Descriptors opened and closed by the kernel's calls straight: the same
// descriptors and failures the C library's open and close give.
#include "base/unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tovrin {
namespace {

// Each test gets a fresh temporary directory holding a five-byte file, which TearDown removes. The
// tests open paths through openReadOnly, hand the descriptor to a UniqueFd, and ask the kernel
// through fcntl what state it is in.
class UniqueFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/unique_fd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/f.txt";
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
  }
  void TearDown() override {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  static bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

  std::string dir_, file_;
};

TEST_F(UniqueFdTest, OpensForReadingWithTheFlagsAsked) {
  UniqueFd fd(openReadOnly(file_.c_str(), O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(fd);
  char buf[16];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Close-on-exec belongs to the descriptor and is read with F_GETFD; access mode and O_NONBLOCK
  // are status flags, read with F_GETFL.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int status = ::fcntl(fd.get(), F_GETFL);
  EXPECT_EQ(status & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(status & O_NONBLOCK, O_NONBLOCK);
  // Read-only: a write is refused.
  EXPECT_EQ(::write(fd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(UniqueFdTest, OpenFailuresAreTheCLibrarysOwn) {
  struct Case {
    std::string path;
    int flags;
    int err;
  };
  const Case cases[] = {
      {dir_ + "/missing", O_CLOEXEC, ENOENT},
      {file_ + "/below", O_CLOEXEC, ENOTDIR},
      {file_, O_CLOEXEC | O_DIRECTORY, ENOTDIR},
      {std::string(5000, 'a'), O_CLOEXEC, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    // Cleared before each call so that an errno left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(openReadOnly(c.path.c_str(), c.flags), -1) << c.path.substr(0, 80);
    EXPECT_EQ(errno, c.err) << c.path.substr(0, 80);
    errno = 0;
    EXPECT_EQ(::open(c.path.c_str(), O_RDONLY | c.flags), -1);
    EXPECT_EQ(errno, c.err);
  }
  // A directory opens as the C library opens it.
  UniqueFd d(openReadOnly(dir_.c_str(), O_CLOEXEC | O_DIRECTORY));
  EXPECT_TRUE(d);
}

TEST_F(UniqueFdTest, ClosesOnResetAndOnDestruction) {
  int first = -1, second = -1;
  {
    UniqueFd fd(openReadOnly(file_.c_str(), O_CLOEXEC));
    first = fd.get();
    ASSERT_TRUE(isOpen(first));
    // The argument is opened while first is still held, so the two numbers differ. Closing first
    // beforehand could let the kernel reuse its number, and isOpen(first) would then be true.
    fd.reset(openReadOnly(file_.c_str(), O_CLOEXEC));
    second = fd.get();
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), second);
  }
  EXPECT_FALSE(isOpen(second));
  // The destructor of moved has already closed this number, so closing it again fails.
  EXPECT_EQ(closeFd(second), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovrin
