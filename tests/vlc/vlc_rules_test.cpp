// Tests of what the VLC module opens, by where an entry came from.
#include "vlc_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace pz {
namespace {

// Checks two decisions: judge(), which takes a target, its address and its provenance and says
// whether it opens, and from_start(), which makes a listing begin at a chosen entry. A refusal
// carries a reason for the viewer, except during preparsing, when it is silent. Adding a transfer
// is held to more than opening an item: in these cases it passes only for the viewer's own entry
// at the top of a playlist tree.
TEST(VlcRules, WhereAnEntryCameFromDecidesWhatOpens) {
  const Target item{Target::kItem, "fAbc"};
  const Target add{Target::kAdd, "magnet:?xt=urn:btih:x"};
  // Leaves preparsing at its default; the last check of this test sets it separately.
  const auto from = [](bool ours, bool served, Place place, bool tree) {
    Provenance p;
    p.ours = ours;
    p.served = served;
    p.place = place;
    p.tree = tree;
    return p;
  };
  const struct {
    const char *what;
    Target t;
    Provenance p;
    bool open;
    const char *says;  // part of the refusal; "" for none
  } cases[] = {
      {"the viewer's, flat", item, from(false, false, Place::kTop, false), true, ""},
      {"ours, in our node", item, from(true, false, Place::kInAList, true), true, ""},
      {"a foreign list's", item, from(false, false, Place::kInAList, true), false,
       "from a playlist this module did not make"},
      {"a served file's", item, from(false, true, Place::kTop, false), false,
       "from a playlist this module did not make"},
      {"add, the viewer's, tree", add, from(false, false, Place::kTop, true), true, ""},
      // A flat playlist puts a web playlist's entries at its top.
      {"add, flat", add, from(false, false, Place::kTop, false), false,
       "open it yourself with --playlist-tree"},
      {"add, no playlist", add, from(false, false, Place::kUnknown, true), false,
       "would add a transfer"},
      {"add, ours", add, from(true, false, Place::kTop, true), false,
       "would add a transfer"},
  };
  for (const auto &c : cases) {
    const Verdict v = judge(c.t, address_of(c.t), c.p);
    EXPECT_EQ(v.open, c.open) << c.what;
    EXPECT_NE(v.why.find(c.says), std::string::npos) << c.what << ": " << v.why;
    // Searching for "" succeeds in any text, so the check above shows nothing for an opened case
    // and the reason is compared here.
    if (c.open) {
      EXPECT_EQ(v.why, "") << c.what;
    }
  }
  // The same provenance as the add case that opens above, so preparsing alone turns it into a
  // refusal.
  Provenance browsing = from(false, false, Place::kTop, true);
  browsing.preparsing = true;
  const Verdict quiet = judge(add, address_of(add), browsing);
  EXPECT_FALSE(quiet.open);
  EXPECT_EQ(quiet.why, "");
}

TEST(VlcRules, AListingBeginsWhereItShould) {
  std::vector<Entry> es(3);
  es[0].url = "pz://f1";
  es[1].url = "pz://f2";
  es[2].url = "pz://f3";
  // n, taken modulo the size, is the index where the original first entry ends up. Start 2 puts f3
  // first and f1 at 1; start 0 gives 3 % 3 = 0. Starts outside 0 to 2 begin at f1.
  for (const auto &[start, first, n] :
       std::vector<std::tuple<int, const char *, std::size_t>>{
           {-1, "pz://f1", 3}, {0, "pz://f1", 3}, {2, "pz://f3", 1},
           {3, "pz://f1", 3}, {99, "pz://f1", 3}}) {
    const std::vector<Entry> got = from_start(es, start);
    ASSERT_EQ(got.size(), es.size()) << start;  // nothing is left out
    EXPECT_EQ(got[0].url, first) << start;
    EXPECT_EQ(got[n % es.size()].url, es[0].url) << start;
  }
}

}  // namespace
}  // namespace pz
