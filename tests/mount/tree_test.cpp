// Tests of the mount's tree: hostile names from the listing each land
// inside the mount under a visible, stable and distinct name.
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "text.h"

namespace lvpm_mount {
namespace {

// Every file's mount path, by its entry id.
std::map<std::string, std::string> paths_by_id(const Tree &t) {
  std::map<std::string, std::string> out;
  for (Tree::Index i = 0; i < t.size(); ++i) {
    const Tree::Node &n = t.node(i);
    if (n.dir) continue;
    std::string path;
    for (Tree::Index at = i; at != Tree::kRoot; at = t.node(at).parent)
      path = "/" + t.node(at).name + path;
    out[n.id] = path;
  }
  return out;
}

bool well_formed(std::string_view s) {
  unsigned cp;
  while (!s.empty()) {
    const std::size_t n = lvpm_tool::utf8_at(s, &cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

struct Case {
  std::string path, id, want;
};

const std::vector<Case> &hostile() {
  static const std::vector<Case> cases = {
      {"Show/E01.mkv", "f1", "/Show/E01.mkv"},
      {"Show//E02.mkv", "f2", "/Show/E02.mkv"},
      {"/Top.mkv", "f3", "/Top.mkv"},
      {"Show/../x.mkv", "f4", "/Show/\xEF\xBC\x8E\xEF\xBC\x8E/x.mkv"},
      {"./y.mkv", "f5", "/\xEF\xBC\x8E/y.mkv"},
      {"Line\nBreak\r.mkv", "f6", "/Line\xE2\x90\x8A" "Break\xE2\x90\x8D.mkv"},
      {std::string("Nul\0Tab\t\x7f.mkv", 13), "f7",
       "/Nul\xE2\x90\x80Tab\xE2\x90\x89\xE2\x90\xA1.mkv"},
      {"bad\xff.mkv", "f8", "/bad\xEF\xBF\xBD.mkv"},
      {"rtl\xE2\x80\xAEvkm.exe", "f9", "/rtl\xEF\xBF\xBDvkm.exe"},
      // The same path twice: the smaller id keeps it.
      {"Dup/same.mkv", "fB", "/Dup/same [B] (2).mkv"},
      {"Dup/same.mkv", "fA", "/Dup/same.mkv"},
      // A name that the tag would give is taken already.
      {"Dup/same [B].mkv", "fG", "/Dup/same [B].mkv"},
      {"Dup/same.mkv", "fB2", "/Dup/same [B2].mkv"},
      // A file and a folder of one name: the folder keeps it.
      {"Clash", "fC", "/Clash [C]"},
      {"Clash/inner.mkv", "fD", "/Clash/inner.mkv"},
      // Nothing left of the path.
      {"/", "fE", "/unnamed"},
      {"//", "fE2", "/unnamed [E2]"},
      // An id that would be a path of its own stays one name.
      {"Dup/same.mkv", "fz../x", "/Dup/same [z.._x].mkv"},
  };
  return cases;
}

std::vector<Listed> listing(const std::vector<Case> &cases) {
  std::vector<Listed> files;
  for (const Case &c : cases) files.push_back({c.path, c.id, 10});
  return files;
}

TEST(MountTree, HostileNamesLandInsideUnderVisibleDistinctNames) {
  const Tree t = Tree::build(listing(hostile()));
  const auto got = paths_by_id(t);
  for (const Case &c : hostile()) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(got.count(c.id), 1u);
    EXPECT_EQ(got.at(c.id), c.want);
    EXPECT_TRUE(t.find(c.want)) << c.want;
  }
  std::set<std::string> distinct;
  for (const auto &[id, path] : got) EXPECT_TRUE(distinct.insert(path).second) << path;
  EXPECT_EQ(t.files(), hostile().size());
  EXPECT_GT(t.renamed(), 0u);
}

TEST(MountTree, TheSameListingInAnyOrderGivesTheSameTree) {
  std::vector<Case> cases = hostile();
  const auto want = paths_by_id(Tree::build(listing(cases)));
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(cases.begin(), cases.end(), rng);
    EXPECT_EQ(paths_by_id(Tree::build(listing(cases))), want);
  }
}

TEST(MountTree, LongNamesAreCutWithinBoundsAndStayApart) {
  const std::string a(300, 'a'), e300 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";  // 300 bytes of é
    return s;
  }();
  const std::vector<Case> cases = {
      {a + "1.mkv", "f1", ""}, {a + "2.mkv", "f2", ""},
      {e300 + "/x.srt", "f3", ""}, {e300 + ".tar.verylongextension", "f4", ""},
  };
  const Tree t = Tree::build(listing(cases));
  const auto got = paths_by_id(t);
  std::set<std::string> names;
  for (Tree::Index i = 1; i < t.size(); ++i) {
    const std::string &n = t.node(i).name;
    EXPECT_LE(n.size(), kMaxName) << n;
    EXPECT_TRUE(well_formed(n)) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), t.size() - 1);
  EXPECT_TRUE(got.at("f1").ends_with(".mkv"));
  EXPECT_NE(got.at("f1"), got.at("f2"));
  EXPECT_TRUE(got.at("f3").ends_with("/x.srt"));
  // The same long name is cut the same way every time.
  EXPECT_EQ(mount_name(a + "1.mkv"), mount_name(a + "1.mkv"));
}

TEST(MountTree, FindWalksFoldersOnly) {
  const Tree t = Tree::build(listing(hostile()));
  EXPECT_EQ(t.find("/"), Tree::kRoot);
  EXPECT_EQ(t.find(""), Tree::kRoot);
  EXPECT_TRUE(t.find("/Show/E01.mkv"));
  EXPECT_TRUE(t.find("/Show"));
  EXPECT_FALSE(t.find("/Show/E03.mkv"));
  EXPECT_FALSE(t.find("/Top.mkv/x"));
  EXPECT_FALSE(t.find("/show/E01.mkv"));  // names are matched exactly
  EXPECT_EQ(t.bytes(), 10 * static_cast<std::int64_t>(hostile().size()));
}

}  // namespace
}  // namespace lvpm_mount
