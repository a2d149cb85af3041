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

// Everything an entry carries comes back from its mark, whatever its texts
// hold, and entries that differ anywhere (or sit below other folders) get
// marks of their own.
TEST(VlcMarks, AMarkHoldsTheWholeEntry) {
  Entry full{"pz://fX", "Caf\xc3\xa9\n\x01 \"S01E02\"", true,
             "https://h/x?a=1&b=2", {}, true, 1, 2, -1};
  full.subs = {{"https://h/a.srt", "a.en.srt", "en"},
               {"https://h/b.srt", std::string("b\0c", 3), ""}};
  const std::vector<std::string> chain = {"pz://files", "pz://fA"};
  Marks m;
  Mark got;
  ASSERT_TRUE(m.find(m.make(full, chain), &got));
  EXPECT_EQ(got.entry.url, full.url);
  EXPECT_EQ(got.entry.title, full.title);
  EXPECT_EQ(got.entry.folder, full.folder);
  EXPECT_EQ(got.entry.link, full.link);
  EXPECT_EQ(got.entry.subs, full.subs);
  EXPECT_EQ(got.entry.episode, full.episode);
  EXPECT_EQ(got.entry.season, full.season);
  EXPECT_EQ(got.entry.number, full.number);
  EXPECT_EQ(got.entry.size, full.size);
  EXPECT_EQ(got.chain, chain);

  struct Case {
    const char *what;
    Entry e;
    std::vector<std::string> chain;
  };
  Entry folder = entry(1), sub_title = entry(1), big = entry(1);
  folder.folder = true;
  sub_title.subs = {{"https://h/a.srt", "other.srt", "en"}};
  big.size = std::int64_t{1} << 40;
  const Case cases[] = {
      {"plain", entry(1), {"a/", "b"}},
      {"the folders split elsewhere", entry(1), {"a", "/b"}},
      {"a folder", folder, {"a/", "b"}},
      {"a subtitle's name", sub_title, {"a/", "b"}},
      {"a size", big, {"a/", "b"}},
  };
  std::vector<void *> made;
  for (const Case &c : cases) made.push_back(m.make(c.e, c.chain));
  for (std::size_t i = 0; i < made.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      EXPECT_NE(made[i], made[j]) << cases[i].what << " / " << cases[j].what;
    ASSERT_TRUE(m.find(made[i], &got)) << cases[i].what;
    EXPECT_EQ(got.entry.folder, cases[i].e.folder) << cases[i].what;
    EXPECT_EQ(got.entry.subs, cases[i].e.subs) << cases[i].what;
    EXPECT_EQ(got.entry.size, cases[i].e.size) << cases[i].what;
    EXPECT_EQ(got.chain, cases[i].chain) << cases[i].what;
  }
}

// Marks long enough to fill many blocks: those kept read back whole while
// the blocks of the reclaimed ones go.
TEST(VlcMarks, ReclaimedMarksFreeOnlyTheirOwnRoom) {
  Marks m(40);
  std::vector<void *> made;
  for (int i = 0; i < 600; ++i) {
    Entry e = entry(i);
    e.title = std::string(static_cast<std::size_t>(3000 + i), 'a' + i % 26);
    made.push_back(m.make(e, {}));
  }
  Mark got;
  EXPECT_FALSE(m.find(made[559], &got));
  for (int i = 560; i < 600; ++i) {
    ASSERT_TRUE(m.find(made[static_cast<std::size_t>(i)], &got)) << i;
    EXPECT_EQ(got.entry.url, "pz://f" + std::to_string(i));
    EXPECT_EQ(got.entry.title,
              std::string(static_cast<std::size_t>(3000 + i), 'a' + i % 26));
  }
  // One longer than a block of its own.
  Entry huge = entry(1000);
  huge.title.assign(std::size_t{200} << 10, 'z');
  ASSERT_TRUE(m.find(m.make(huge, {}), &got));
  EXPECT_EQ(got.entry.title, huge.title);
  ASSERT_TRUE(m.find(made[599], &got));
  EXPECT_EQ(got.entry.url, "pz://f599");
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
