// Short copies in line: every count from none to past the in-line sizes,
// from and to every alignment, copies exactly the bytes a memcpy would and
// touches none beside them.
#include "base/short_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tovrin {
namespace {

TEST(ShortCopy, CopiesExactlyTheBytesAsked) {
  std::string src(128, '\0');
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>('A' + i % 53);
  for (size_t n = 0; n <= 70; ++n) {
    for (size_t from = 0; from < 8; ++from) {
      for (size_t to = 0; to < 8; ++to) {
        std::string got(100, '.'), expected(100, '.');
        copyShort(got.data() + 10 + to, src.data() + from, n);
        std::memcpy(expected.data() + 10 + to, src.data() + from, n);
        ASSERT_EQ(got, expected) << n << " bytes from +" << from << " to +" << to;
      }
    }
  }
}

}  // namespace
}  // namespace tovrin
