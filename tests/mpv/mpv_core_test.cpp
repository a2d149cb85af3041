// Tests of the mpv plug-in's script options, M3U and entry lineage.
#include "mpv_core.h"
#include "resume.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pz {
namespace {

TEST(PzOptions, ValuesAndRefusals) {
  Options o;
  EXPECT_EQ(parse_options({{"pz-timeout", "2.5"},
                           {"pz-season", "2"},
                           {"pz-episode", "05"},
                           {"pz-allow-writes", "yes"},
                           {"pz-keep-instant-only", "no"},
                           {"pz-api-key-file", "/k"},
                           {"pz-max-answer", "4096"},
                           {"other-script-x", "1"}},
                          &o),
            "");
  EXPECT_DOUBLE_EQ(o.timeout_s, 2.5);
  EXPECT_EQ(o.season, 2);
  EXPECT_EQ(o.episode, 5);
  EXPECT_TRUE(o.allow_writes);
  EXPECT_FALSE(o.keep_instant_only);
  EXPECT_EQ(o.key_file, "/k");
  EXPECT_EQ(o.max_answer_mib, 4096u);

  const std::map<std::string, std::string> bad[] = {
      {{"pz-timeout", "0"}},        {{"pz-timeout", "5s"}},
      {{"pz-timeout", "nan"}},      {{"pz-season", "-1"}},
      {{"pz-episode", "123456"}},   {{"pz-allow-writes", "true"}},
      {{"pz-api-key", "secret1234"}}, {{"pz-colour", "blue"}},
      {{"pz-max-answer", "0"}},     {{"pz-max-answer", "65537"}},
      {{"pz-max-answer", "1.5"}},   {{"pz-max-answer", ""}},
  };
  for (const auto &m : bad) {
    Options untouched;
    untouched.season = 7;
    const std::string why = parse_options(m, &untouched);
    EXPECT_NE(why, "") << m.begin()->first;
    EXPECT_EQ(why.find("secret1234"), std::string::npos);
    EXPECT_EQ(untouched.season, 7);
  }
}

TEST(PzOptions, EpisodeNeedsSeasonAndUnknownNamesTheValidOnes) {
  Options o;
  EXPECT_NE(parse_options({{"pz-episode", "5"}}, &o).find("needs pz-season"),
            std::string::npos);
  EXPECT_EQ(parse_options({{"pz-season", "0"}, {"pz-episode", "3"}}, &o), "");
  EXPECT_TRUE(o.has_season);
  EXPECT_EQ(parse_options({{"pz-wait", "5"}}, &o), "");
  EXPECT_EQ(o.wait_minutes, 5);
  for (const char *bad : {"-1", "1441", "soon", ""})
    EXPECT_NE(parse_options({{"pz-wait", bad}}, &o), "") << bad;
  EXPECT_NE(
      parse_options({{"pz-wait", "5"}, {"pz-keep-instant-only", "yes"}}, &o),
      "");
  const std::string why = parse_options({{"pz-colour", "blue"}}, &o);
  EXPECT_NE(why.find("unknown option pz-colour"), std::string::npos) << why;
  // Every option mpv reads is named, each as a whole item of the list.
  const std::string list = ", " + why.substr(why.find("the options are ") + 16) + ",";
  for (const lvpm_tool::OptionRow &opt : lvpm_tool::kOptionTable)
    if (lvpm_tool::read_by(opt, lvpm_tool::kHostMpv)) {
      EXPECT_NE(list.find(", pz-" + std::string(opt.name) + ","), std::string::npos)
          << why;
    }
  EXPECT_NE(list.find(", pz-max-answer,"), std::string::npos) << why;
}

TEST(PzPlaylist, M3uHoldsOnlyOurEntriesOneLineEach) {
  const std::vector<Entry> es = {{"pz://fa1", "a\nhttps://evil/#EXTINF", false, "", {}},
                                 {"pz://files", "files", true, "", {}}};
  EXPECT_EQ(m3u(es),
            "#EXTM3U\n#EXTINF:-1,a https://evil/#EXTINF\npz://fa1\n"
            "#EXTINF:-1,files\npz://files\n");
}

// The file mpv reads is written in pieces: they must add up to the same
// text at any piece size, and a refused piece ends the writing.
TEST(PzPlaylist, M3uInPiecesIsTheSameText) {
  std::vector<Entry> es;
  for (int i = 0; i < 50; ++i)
    es.push_back({"pz://fa" + std::to_string(i),
                  i % 7 == 0 ? "Am\xc3\xa9lie\tcut " + std::to_string(i)
                             : "Show.S01E" + std::to_string(i) + ".mkv",
                  false, "", {}});
  const std::string whole = m3u(es);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{40},
                                  std::size_t{1000}, std::size_t{1} << 20}) {
    std::string joined;
    std::size_t pieces = 0;
    EXPECT_TRUE(m3u_pieces(es, chunk, [&](std::string_view p) {
      joined += p;
      ++pieces;
      return true;
    }));
    EXPECT_EQ(joined, whole) << chunk;
    if (chunk == 1) {
      EXPECT_EQ(pieces, es.size()) << "one piece an entry";
    }
  }
  std::size_t asked = 0;
  EXPECT_FALSE(m3u_pieces(es, 40, [&](std::string_view) { return ++asked < 3; }));
  EXPECT_EQ(asked, 3u);
  std::string empty;
  EXPECT_TRUE(m3u_pieces({}, 40, [&](std::string_view p) {
    empty += p;
    return true;
  }));
  EXPECT_EQ(empty, m3u({}));
}

TEST(PzLineage, EntriesKnowWhichPlaylistTheyCameFrom) {
  using Kind = Lineage::Origin::Kind;
  Lineage l;
  // Entry id loads address, and mpv opens what it became as a playlist of
  // n entries from first on; ours when the plug-in made it.
  auto open = [&l](std::int64_t id, const std::string &address, bool ours,
                   std::int64_t first, int n) {
    l.loading(id, address);
    if (ours) l.made_playlist(id);
    l.expanded(id, first, n);
  };
  EXPECT_EQ(l.origin(1).kind, Kind::kViewer);  // the command line
  open(1, "PZ://fA", true, 2, 3);
  for (std::int64_t id : {2, 3, 4}) {
    EXPECT_EQ(l.origin(id).kind, Kind::kOurs) << id;
    EXPECT_EQ(l.origin(id).folders, std::vector<std::string>{"pz://fA"});
  }
  open(3, "pz://fB", true, 5, 1);  // a subfolder, one level deeper
  EXPECT_EQ(l.origin(5).folders, (std::vector<std::string>{"pz://fA", "pz://fB"}));
  const struct {
    const char *what;
    std::int64_t id;
    const char *address;
    Kind kind;
  } cases[] = {
      // A file of ours whose link mpv opened as a playlist is not ours.
      {"link of ours", 4, "pz://fC", Kind::kOther},
      {"web playlist", 8, "https://evil.example/list.m3u", Kind::kOther},
      {"playlist inside it", 9, "/tmp/inner.m3u", Kind::kOther},
      {"viewer's playlist file", 20, "/home/me/mine.m3u", Kind::kViewer},
      {"... as a file URL", 22, "FILE:///home/me/mine.m3u", Kind::kViewer},
  };
  for (const auto &c : cases) {
    open(c.id, c.address, false, c.id + 1, 1);
    EXPECT_EQ(l.origin(c.id + 1).kind, c.kind) << c.what;
  }
  EXPECT_EQ(l.origin(30).kind, Kind::kViewer);  // a later loadfile
}

// A web playlist of thousands of one-entry playlists pushes its own first
// ranges out of memory; their entries must stay foreign, and what the
// viewer loads afterwards stays the viewer's.
TEST(PzLineage, AForgottenRangeFailsClosed) {
  using Kind = Lineage::Origin::Kind;
  Lineage l;
  l.loading(1, "https://evil.example/many.m3u");
  constexpr std::int64_t kLists = 4200;
  l.expanded(1, 2, static_cast<int>(kLists));  // 2 .. 4201: one list each
  for (std::int64_t id = 2; id < 2 + kLists; ++id) {
    l.loading(id, "https://evil.example/one.m3u");
    l.expanded(id, id + kLists, 1);
  }
  for (std::int64_t id : {std::int64_t{2}, std::int64_t{3}, kLists,
                          2 + kLists, 2 * kLists + 1})
    EXPECT_EQ(l.origin(id).kind, Kind::kOther) << id;
  EXPECT_EQ(l.origin(2 * kLists + 2).kind, Kind::kViewer);  // a later loadfile
}


// Saved positions are found by the names mpv gives them: the MD5 of the
// entry's address in upper-case hex.
TEST(PzResume, DigestsAreMpvsNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      // 56 to 64 bytes: the length goes into a block of its own.
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto &[text, hex] : cases) EXPECT_EQ(md5_hex(text), hex) << text;
}

TEST(PzResume, TheFirstEntryWithASavedPositionInTheListingsOrder) {
  std::string made = (std::filesystem::temp_directory_path() / "pz-resume-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string folder = made;
  const auto touch = [&](const std::string &name) {
    std::FILE *f = std::fopen((std::string(folder) + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  };
  std::vector<Entry> entries;
  for (const char *id : {"fA1", "fB2", "fC3", "fD4"})
    entries.push_back(Entry{std::string("pz://") + id, id, false, "", {}});
  const auto first = [&] {
    return first_to_resume(entries, saved_positions({folder, "/nonexistent/pz"}));
  };
  EXPECT_EQ(first(), 0u);  // an empty folder
  touch("not-a-position");
  touch(md5_hex("pz://fA1").substr(1));  // a name too short
  std::string lower = md5_hex("pz://fB2");
  for (char &c : lower) c = static_cast<char>(std::tolower(c));
  touch(lower);  // mpv writes upper case only
  EXPECT_EQ(first(), 0u);
  touch(md5_hex("pz://fD4"));
  EXPECT_EQ(first(), 3u);
  touch(md5_hex("pz://fC3"));
  EXPECT_EQ(first(), 2u);  // the earlier of two
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pz
