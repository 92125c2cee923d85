// A list that keeps its first elements inside itself: the move to the heap
// at its boundary, and moves and copies on either side of it.
#include "base/inline_vector.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

using List = InlineVector<std::string, 3>;

// Strings longer than the library's own inline room, so that a lost or
// doubled element shows as a wrong value (or a fault under the sanitizers).
std::string item(int i) { return "element number " + std::to_string(i) + " of the list"; }

List filled(int n) {
  List l;
  for (int i = 0; i < n; ++i) l.emplace_back(item(i));
  return l;
}

void expectItems(const List& l, int n) {
  ASSERT_EQ(l.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(l[static_cast<size_t>(i)], item(i)) << i;
}

TEST(InlineVector, SpillsToTheHeapPastItsRoomKeepingOrder) {
  List l;
  for (int i = 0; i < 3; ++i) {
    l.emplace_back(item(i));
    EXPECT_TRUE(l.isInline()) << i;
  }
  l.emplace_back(item(3));
  EXPECT_FALSE(l.isInline());
  for (int i = 4; i < 20; ++i) l.emplace_back(item(i));
  expectItems(l, 20);
}

TEST(InlineVector, MovesAndCopiesOnBothSidesOfTheBoundary) {
  for (int n : {0, 1, 3, 4, 9}) {
    List source = filled(n);
    List copy(source);
    expectItems(copy, n);
    List moved(std::move(source));
    expectItems(moved, n);
    EXPECT_TRUE(source.empty()) << n;
    EXPECT_TRUE(source.isInline()) << n;
    source.emplace_back(item(0));  // the moved-from list is usable again
    expectItems(source, 1);

    // Assignment over a list of the other kind (inline over heap, and back).
    List target = filled(n > 3 ? 1 : 7);
    target = moved;
    expectItems(target, n);
    List other = filled(n > 3 ? 2 : 5);
    other = std::move(target);
    expectItems(other, n);
    EXPECT_TRUE(target.empty()) << n;
  }
}

TEST(InlineVector, EraseMovesTheRestDown) {
  for (int n : {3, 6}) {
    List l = filled(n);
    auto at = l.erase(l.begin() + 1, l.begin() + 2);
    EXPECT_EQ(at, l.begin() + 1);
    ASSERT_EQ(l.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(l[0], item(0));
    for (int i = 1; i < n - 1; ++i) EXPECT_EQ(l[static_cast<size_t>(i)], item(i + 1)) << n << " " << i;
    l.erase(l.begin(), l.end());
    EXPECT_TRUE(l.empty());
  }
}

}  // namespace
}  // namespace tovrin
