// Tests of the marks the VLC module puts on the entries of its listings.
#include "vlc_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pz {
namespace {

Entry entry(int i) {
  return Entry{"pz://f" + std::to_string(i), "t", false, "", {}, false, 0, 0};
}

TEST(VlcMarks, SameEntrySameMarkAndTheChainComesBack) {
  Marks m;
  const std::vector<std::string> chain = {"pz://fA"};
  void *a = m.make(entry(1), chain);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(m.make(entry(1), chain), a);
  EXPECT_NE(m.make(entry(1), {}), a);  // another place in the tree
  Mark got;
  ASSERT_TRUE(m.find(a, &got));
  EXPECT_EQ(got.entry.url, "pz://f1");
  EXPECT_EQ(got.chain, chain);
}

// A listing larger than the marks kept: later listings still get marks,
// the oldest are reclaimed, and a reclaimed one never finds another's.
TEST(VlcMarks, AHugeListingNeverUsesThemUp) {
  Marks m(1000);
  std::vector<void *> made;
  for (int i = 0; i < 2500; ++i) made.push_back(m.make(entry(i), {}));
  Mark got;
  for (int i : {0, 1, 1499})
    EXPECT_FALSE(m.find(made[static_cast<std::size_t>(i)], &got)) << i;
  for (int i : {1500, 2499}) {
    ASSERT_TRUE(m.find(made[static_cast<std::size_t>(i)], &got)) << i;
    EXPECT_EQ(got.entry.url, "pz://f" + std::to_string(i));
  }
  void *later = m.make(entry(99999), {});
  ASSERT_TRUE(m.find(later, &got));
  EXPECT_EQ(got.entry.url, "pz://f99999");
  EXPECT_NE(later, made[0]);
}

TEST(VlcMarks, NothingElseIsTakenForAMark) {
  Marks m;
  void *a = m.make(entry(1), {});
  Mark got;
  for (std::uintptr_t guess : {std::uintptr_t{0}, std::uintptr_t{1},
                               std::uintptr_t{2}, ~std::uintptr_t{0}})
    EXPECT_FALSE(m.find(reinterpret_cast<void *>(guess), &got)) << guess;
  EXPECT_FALSE(m.find(&m, &got));
  EXPECT_TRUE(m.find(a, &got));
}

}  // namespace
}  // namespace pz
