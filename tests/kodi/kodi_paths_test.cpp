// The Kodi add-on's paths and listings, without Kodi.
#include "kodi_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace {

using pz_kodi::Item;
using pz_kodi::Listings;
using pz_kodi::Place;

pz::Entry file(std::string id, std::string title, std::string link = "",
               int season = 0, int number = 0) {
  pz::Entry e{"pz://" + id, std::move(title), false, std::move(link), {}};
  e.episode = season > 0;
  e.season = season;
  e.number = number;
  return e;
}

// Kodi's own sort of paths compares runs of digits by their value and
// letters without case; the keys must sort the same under either rule.
int natural(const std::string &a, const std::string &b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digits are compared by value only when both sides stand at a digit. A digit against a letter
    // goes through the character comparison below.
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // For "e00010002" against "e00010010" the letters match, then the runs give 10002 and 10010,
      // so the first sorts lower. std::stoull throws on a run too large for the type, so names
      // given to this helper need short runs.
      const unsigned long long x = std::stoull(a.substr(i, ie - i));
      const unsigned long long y = std::stoull(b.substr(j, je - j));
      if (x != y) return x < y ? -1 : 1;
      // Runs of equal value may differ in length, as "01" and "1" do, so each side moves to the
      // end of its own run.
      i = ie;
      j = je;
      continue;
    }
    // The casts matter for non-ASCII bytes: std::tolower is undefined for a negative char other
    // than EOF.
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[j]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one side is used up here. The result is 1 when a has characters left, -1 when b has,
  // and 0 when both ended together.
  return (i < a.size()) - (j < b.size());
}

// Sorts its own copy by path and returns the titles in that order, so a test can compare them with
// the order the entries went in.
std::vector<std::string> names_sorted_by_path(std::vector<Item> items,
                                               bool natural_sort) {
  std::stable_sort(items.begin(), items.end(), [&](const Item &a, const Item &b) {
    return natural_sort ? natural(a.path, b.path) < 0 : a.path < b.path;
  });
  std::vector<std::string> out;
  for (const Item &it : items) out.push_back(it.entry.title);
  return out;
}

TEST(KodiPaths, SortByPathKeepsTheResolversEpisodeOrder) {
  // The resolver's order: episodes by season and number whatever their
  // names, then the rest by name.
  const std::vector<pz::Entry> ordered = {
      file("f1", "Show Season 1 Episode 1.mkv", "", 1, 1),
      file("f2", "show.s01e02.mkv", "", 1, 2),
      file("f3", "Show - 1x03 - Third.mkv", "", 1, 3),
      file("f4", "Show - 04 [1080p].mkv", "", 1, 4),
      file("f5", "Show.S01E10.720p.mkv", "", 1, 10),
      file("f6", "Show.S02E01.mkv", "", 2, 1),
      file("f7", "Sample 2.mkv"),
      file("f8", "Sample 10.mkv"),
  };
  // The entries are already in the wanted order, so sorting by path has to leave them where they
  // are. Titles alone would not: "Show - 1x03" sorts before "Show Season 1" because '-' is below
  // 'S'.
  std::vector<std::string> want;
  for (const pz::Entry &e : ordered) want.push_back(e.title);
  const std::vector<Item> items = pz_kodi::items_of("fS", ordered);
  EXPECT_EQ(names_sorted_by_path(items, true), want);
  // Plain byte order too, but for names that only a natural sort orders.
  std::vector<std::string> bytewise = names_sorted_by_path(items, false);
  // Only the six episodes are compared. Their season and number are zero-padded in the path, so
  // bytes order them too, whereas "Sample 10.mkv" comes before "Sample 2.mkv" bytewise.
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 6, bytewise.begin()));
}

TEST(KodiPaths, LabelsCarryTheEpisodeOnlyWhereNamesSortOtherwise) {
  // Kodi sorts a listing by name by its labels alone: they are the real
  // names unless those would sort out of episode order.
  struct Case {
    const char *why;
    std::vector<pz::Entry> entries;
    std::vector<std::string> labels;
  };
  // In each case one label is expected per entry, in the order of the entries. Titles with a
  // folder part keep their labels in the last case, even though episode 2 is listed before episode
  // 1.
  const std::vector<Case> cases = {
      {"names that sort by their numbers",
       {file("a", "Show.S01E09.mkv", "", 1, 9), file("b", "Show.S01E10.mkv", "", 1, 10),
        file("c", "Show.S02E01.mkv", "", 2, 1), file("d", "Sample.mkv")},
       {"Show.S01E09.mkv", "Show.S01E10.mkv", "Show.S02E01.mkv", "Sample.mkv"}},
      {"names of mixed forms",
       {file("a", "Show Season 1 Episode 1.mkv", "", 1, 1),
        file("b", "show.s01e02.mkv", "", 1, 2), file("c", "Sample.mkv")},
       {"S01E01 Show Season 1 Episode 1.mkv", "S01E02 show.s01e02.mkv", "Sample.mkv"}},
      // Where the first difference is not a number, the order would rest on
      // Kodi's collation of punctuation: not relied on.
      {"a difference in punctuation",
       {file("a", "Show-E1.mkv", "", 1, 1), file("b", "Show.E2.mkv", "", 1, 2)},
       {"S01E01 Show-E1.mkv", "S01E02 Show.E2.mkv"}},
      {"the flat listing of files",
       {file("a", "B/Show.E2.mkv", "", 1, 2), file("b", "A/Show.E1.mkv", "", 1, 1)},
       {"B/Show.E2.mkv", "A/Show.E1.mkv"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> labels;
    for (const Item &it : pz_kodi::items_of("fS", c.entries)) labels.push_back(it.label);
    EXPECT_EQ(labels, c.labels) << c.why;
  }
  // A subtitle keeps its own name.
  pz::Entry v = file("a", "Show Season 1 Episode 1.mkv", "", 1, 1);
  v.subs = {{"https://h/en", "Show Season 1 Episode 1.en.srt", "en"}};
  const auto items = pz_kodi::items_of("fS", {v, file("b", "show.s01e02.mkv", "", 1, 2)});
  // Index 1 is the subtitle, since a video's subtitles come right after it and before the next
  // entry.
  EXPECT_EQ(items[1].label, "Show Season 1 Episode 1.en.srt");
}

TEST(KodiPaths, APathNamesFolderAndNameNeverTheLink) {
  const auto a = pz_kodi::items_of("tT", {file("fA", "Film.mkv", "https://h/1")});
  const auto b = pz_kodi::items_of("tT", {file("fA", "Film.mkv", "https://h/2")});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].path, b[0].path);
  // A file that is no episode gets "z." before its name. Episode names start with "e", so the
  // plain files sort after them.
  EXPECT_EQ(a[0].path, "pz://tT/z.Film.mkv");
  EXPECT_EQ(a[0].size, -1);
}

TEST(KodiPaths, SubtitlesFollowTheirVideoUnderItsName) {
  pz::Entry v = file("fV", "show.s01e02.mkv", "https://h/v", 1, 2);
  // Two subtitles share a language and the third has none, which covers the plain language suffix,
  // a clash of names and a missing suffix.
  v.subs = {{"https://h/en", "Show.S01E02.en.srt", "en"},
            {"https://h/x", "English.srt", "en"},
            {"https://h/y", "Other.srt", ""}};
  const auto items = pz_kodi::items_of("fS", {v});
  ASSERT_EQ(items.size(), 4u);
  // Season 1 and episode 2 become two groups of four digits, 0001 and 0002, followed by the title
  // without its extension.
  const std::string stem = "e00010002.show.s01e02";
  EXPECT_EQ(items[0].name, stem + ".mkv");
  // Kodi takes the files whose names begin with the video's as its tracks.
  EXPECT_EQ(items[1].name, stem + ".en.srt");
  EXPECT_TRUE(items[1].subtitle);
  EXPECT_EQ(items[1].sub_url, "https://h/en");
  EXPECT_EQ(items[1].label, "Show.S01E02.en.srt");
  // A search from the end limited to position 0 tests for a prefix. The exact name is left open;
  // it only has to begin with the stem and differ from the first English one.
  EXPECT_EQ(items[2].name.rfind(stem, 0), 0u) << items[2].name;
  EXPECT_NE(items[2].name, items[1].name);  // the same language twice
  EXPECT_EQ(items[3].name, stem + ".srt");
}

TEST(KodiPaths, EveryNameOfAFolderIsItsOwn) {
  const auto items = pz_kodi::items_of(
      "files", {file("fA", "Film.mkv"), file("fB", "Film.mkv"),
                file("fC", "Show/a b.mkv"), file("fD", "The.Other/In.Here/a b.mkv"),
                pz::Entry{"pz://fF", "Extras", true, "", {}}});
  std::vector<std::string> paths;
  for (const Item &it : items) paths.push_back(it.path);
  // std::unique finds only neighbouring duplicates, so the paths must be sorted first. The two
  // entries titled "Film.mkv" are the ones that would collide.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::unique(paths.begin(), paths.end()), paths.end());
  // The flat listing's folder part stays in the last part of the path.
  EXPECT_EQ(items[2].path, "pz://files/Show~z.a b.mkv");
  // Each "/" of the title turns into "~", and the "z." goes in front of the file's own name, not
  // in front of the folder part.
  EXPECT_EQ(items[3].path, "pz://files/The.Other~In.Here~z.a b.mkv");
  // Every file's name is of the form a probe is answered for.
  for (const Item &it : items) {
    if (!it.folder) {
      EXPECT_TRUE(pz_kodi::has_item_form(it.name)) << it.name;
    }
  }
  EXPECT_EQ(items[4].path, "pz://fF/");
  EXPECT_TRUE(items[4].folder);
}

TEST(KodiPaths, NamesSurviveTheirEncoding) {
  for (const std::string name :
       {"a/b%c|d?e#f&g~h.mkv", "Amélie.fr.srt", "100% [x].mkv", "%zz%4"}) {
    const std::string enc = pz_kodi::encode_name(name);
    // None of these may appear raw in an encoded name: "~" separates the folder parts of a flat
    // listing, and the others have a meaning in a path or URL.
    EXPECT_EQ(enc.find_first_of("/|?#~"), std::string::npos) << enc;
    // The last name holds percent signs that form no valid escape, and it too has to come back
    // unchanged.
    EXPECT_EQ(pz_kodi::decode_name(enc), name);
  }
  // A path Kodi hands back with other escapes still finds the item.
  EXPECT_EQ(pz_kodi::decode_name("z.a%20b.mkv"), "z.a b.mkv");
}

// An added link may contain slashes itself, so the last part decides. A trailing slash makes it a
// folder and is dropped, "announce" stays part of the link, and "e00020005.Show.S02E05.mkv" has
// the item form and is split off as the name.
TEST(KodiPaths, ParsesWhatKodiHandsBack) {
  struct Case {
    const char *host, *filename;
    Place::Kind kind;
    const char *folder, *name;
  } cases[] = {
      {"", "", Place::kRoot, "", ""},
      {"transfers", "", Place::kFolder, "transfers", ""},
      {"tAbC", "/", Place::kFolder, "tAbC", ""},
      {"fAbC", "z.Film.mkv", Place::kFile, "fAbC", "z.Film.mkv"},
      {"fAbC", "x/z.Film.mkv", Place::kBad, "", ""},
      {"nope", "", Place::kBad, "", ""},
      {"", "x", Place::kBad, "", ""},
      {"add", "magnet:?xt=urn:btih:AB&dn=Film.mkv", Place::kFile,
       "add/magnet:?xt=urn:btih:AB&dn=Film.mkv", ""},
      {"add", "magnet:?xt=urn:btih:AB&tr=udp://t:1/announce/", Place::kFolder,
       "add/magnet:?xt=urn:btih:AB&tr=udp://t:1/announce", ""},
      {"add", "magnet:?xt=urn:btih:AB&tr=udp://t:1/announce", Place::kFile,
       "add/magnet:?xt=urn:btih:AB&tr=udp://t:1/announce", ""},
      {"add", "magnet:?xt=urn:btih:AB/e00020005.Show.S02E05.mkv", Place::kFile,
       "add/magnet:?xt=urn:btih:AB", "e00020005.Show.S02E05.mkv"},
      {"add", "", Place::kBad, "", ""},
  };
  for (const Case &c : cases) {
    const Place p = pz_kodi::parse_place(c.host, c.filename);
    EXPECT_EQ(p.kind, c.kind) << c.host << " " << c.filename;
    // For a bad place only the kind is checked; folder and name carry no promise.
    if (p.kind == Place::kBad) continue;
    EXPECT_EQ(p.folder, c.folder) << c.filename;
    EXPECT_EQ(p.name, c.name) << c.filename;
  }
  EXPECT_EQ(pz_kodi::add_link("add/magnet:?x"), "magnet:?x");
  EXPECT_EQ(pz_kodi::folder_path(""), "pz://");
}

TEST(KodiPaths, OnlyNamesOfOurFormNeedAListing) {
  for (const char *yes : {"z.Film.mkv", "e00010002.a.mkv", "Show~z.a.mkv",
                          "The.Show.S01~In~e00010002.a.mkv"})
    EXPECT_TRUE(pz_kodi::has_item_form(yes)) << yes;
  // The near misses are "z." with nothing after it, four digits instead of eight, and a letter in
  // place of the eighth digit. With a folder part, it is the piece after the last "~" that has to
  // fit.
  for (const char *no : {"folder.jpg", "poster.png", "z.", "e0001.a.mkv",
                         "The.Show~folder.jpg",
                         "e0001000x.a.mkv", "", "Film.nfo"})
    EXPECT_FALSE(pz_kodi::has_item_form(no)) << no;
}

TEST(KodiPaths, SidecarProbesOfAnAddedLinkAreKnown) {
  const std::vector<std::string> known = {
      "magnet:?xt=urn:btih:AB&dn=Film.mkv",
      "magnet:?xt=urn:btih:CD&dn=Show.S02.1080p.WEB"};
  // A link that equals a known one is no probe. One that matches a known link up to its last
  // extension is, so "Show.S02.1080p.txt" counts because ".WEB" is taken as the extension.
  // "Other.mkv" matches nothing known and is treated as a real link.
  struct Case {
    const char *link;
    bool sidecar;
  } cases[] = {
      {"magnet:?xt=urn:btih:AB&dn=Film.mkv", false},
      {"magnet:?xt=urn:btih:AB&dn=Film.edl", true},
      {"magnet:?xt=urn:btih:AB&dn=Film.Vprj", true},
      {"magnet:?xt=urn:btih:AB&dn=Film.avi", true},  // made from the .mkv
      {"magnet:?xt=urn:btih:CD&dn=Show.S02.1080p.txt", true},
      {"magnet:?xt=urn:btih:CD&dn=Show.S02.1080p.WEB", false},
      {"magnet:?xt=urn:btih:EF&dn=Other.nfo", true},  // never a link's end
      {"magnet:?xt=urn:btih:EF&dn=Other.mkv", false},
      {"https://host/file/123", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pz_kodi::is_sidecar_probe(c.link, known), c.sidecar) << c.link;
}

// With ok true and no items this is a folder that was listed and found empty, which is distinct
// from a failed listing.
Listings::Listing listing_of(bool ok, std::vector<Item> items = {}) {
  Listings::Listing l;
  l.ok = ok;
  l.items = std::move(items);
  return l;
}

TEST(KodiListings, KeptBrieflyAndFailuresBriefer) {
  using namespace std::chrono_literals;
  // Good listings last 30 seconds, failed ones 5, and at most two folders are held.
  Listings ls(30s, 5s, 2);
  // keep and find take the time as an argument, so the test moves a made-up clock instead of
  // sleeping.
  const auto t0 = Listings::Clock::time_point() + 1h;
  ls.keep("a", listing_of(true, pz_kodi::items_of("a", {file("f1", "x.mkv")})), t0);
  ls.keep("b", listing_of(false), t0);
  const auto a = ls.find("a", t0 + 29s);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(pz_kodi::find_item(*a, "z.x.mkv"), nullptr);
  EXPECT_NE(pz_kodi::find_item(*a, "z.x%2Emkv"), nullptr);  // other escapes
  EXPECT_EQ(pz_kodi::find_item(*a, "z.y.mkv"), nullptr);
  // The limit itself is already too late: 29 seconds finds the listing and exactly 30 does not.
  // The failed one behaves the same at 4 and 5.
  EXPECT_EQ(ls.find("a", t0 + 30s), nullptr);
  EXPECT_NE(ls.find("b", t0 + 4s), nullptr);
  EXPECT_EQ(ls.find("b", t0 + 5s), nullptr);
  // At most max folders: the oldest goes first.
  ls.keep("c", listing_of(true), t0);
  EXPECT_EQ(ls.find("a", t0), nullptr);
  EXPECT_NE(ls.find("c", t0), nullptr);
}

TEST(KodiListings, SafeFromManyThreads) {
  using namespace std::chrono_literals;
  Listings ls(30s, 5s, 4);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Six folders compete for four places, and each thread starts at a different one, so
        // lookups, replacements and evictions overlap.
        const std::string folder = "f" + std::to_string((i + t) % 6);
        const auto now = Listings::Clock::now();
        if (auto l = ls.find(folder, now)) {
          // The listing is read after find has returned, while another thread may clear or evict
          // that folder, so the result must stay valid independently of the cache.
          if (l->ok) found.fetch_add(1);
        } else {
          ls.keep(folder, listing_of(true), now);
        }
        if (i % 500 == 0) ls.clear();
      }
    });
  // Every thread has to be joined before the count is read and before ls, which they use by
  // reference, goes out of scope.
  for (std::thread &th : threads) th.join();
  // How many lookups hit depends on scheduling, so only a count above zero is required.
  EXPECT_GT(found.load(), 0);
}

}  // namespace
