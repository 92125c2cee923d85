// Standard input, output and error that the process was started without are
// opened on /dev/null, so that no socket or file takes their numbers.
#include "server/standard_descriptors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "support/descriptors.h"

namespace tovrin {
namespace {

// In a child: closes `closed`, opens the missing ones, exits 0 when each
// closed one is /dev/null now, the others unchanged and nothing else open.
[[noreturn]] void reopenAndCheck(const std::vector<int>& closed) {
  struct stat devNull {};
  struct stat before[3]{};
  if (::stat("/dev/null", &devNull) != 0) std::_Exit(2);
  for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
  const int open = testing::openDescriptorCount();
  for (int fd : closed) ::close(fd);
  openMissingStandardDescriptors();
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) std::_Exit(10 + fd);
    bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    const struct stat& want = wasClosed ? devNull : before[fd];
    if (now.st_dev != want.st_dev || now.st_ino != want.st_ino) std::_Exit(20 + fd);
  }
  if (testing::openDescriptorCount() != open) std::_Exit(30);
  std::_Exit(0);
}

TEST(StandardDescriptorsDeathTest, ClosedOnesAreOpenedOnDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::vector<int>> cases = {{2}, {1}, {0, 1, 2}, {0, 2}};
  for (const std::vector<int>& closed : cases) {
    EXPECT_EXIT(reopenAndCheck(closed), ::testing::ExitedWithCode(0), "") << "closed: " << closed.size();
  }
}

}  // namespace
}  // namespace tovrin
