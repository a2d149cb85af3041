// Tests of the mpv plug-in's URL forms, options and playlists.
#include "pz_core.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pz {
namespace {

// Three outcomes are kept apart: a known form gives its kind and argument, an address of ours that
// fits no form gives kBad with an empty argument, and anything else gives no value at all.
TEST(PzTarget, Forms) {
  struct Case {
    const char *url;
    Target::Kind kind;
    const char *arg;
  };
  const Case cases[] = {
      {"pz://", Target::kRoot, ""},
      {"PZ://files", Target::kFiles, ""},
      {"pz://transfers/", Target::kTransfers, ""},
      {"pz://fZx8cVb7NmL6kJh5GfD4sA2", Target::kItem, "fZx8cVb7NmL6kJh5GfD4sA2"},
      {"pz://tA-b_c", Target::kItem, "tA-b_c"},
      {"pz://add/https://host/x.torrent", Target::kAdd, "https://host/x.torrent"},
      {"pz://add/magnet:?xt=urn:btih:ab", Target::kAdd, "magnet:?xt=urn:btih:ab"},
      {"magnet:?xt=urn:btih:ab&dn=x", Target::kMagnet, "magnet:?xt=urn:btih:ab&dn=x"},
      // Ours, but of no known form.
      {"pz://f", Target::kBad, ""},
      {"pz://x123", Target::kBad, ""},
      {"pz://fab/../etc", Target::kBad, ""},
      {"pz://fab cd", Target::kBad, ""},
      {"pz://add/file:///etc/passwd", Target::kBad, ""},
      {"pz://add/--script=x.lua", Target::kBad, ""},
      {"pz://add/https://host/a\nb", Target::kBad, ""},
      {"magnet:?xt=urn:btih:ab\n--x", Target::kBad, ""},
  };
  for (const Case &c : cases) {
    const auto t = parse_target(c.url);
    // This has to be an ASSERT, because the next lines dereference t, which is undefined for an
    // empty optional.
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->kind, c.kind) << c.url;
    EXPECT_EQ(t->arg, c.arg) << c.url;
  }
  // Near misses count as foreign, not as kBad: "pz:/x" has one slash too few and "magnet:xt" lacks
  // the question mark.
  for (const char *other : {"/tmp/clip.mkv", "https://host/a.mkv", "pz:/x",
                            "file:///x", "magnet:xt", "memory://#EXTM3U"})
    EXPECT_FALSE(parse_target(other).has_value()) << other;
}

TEST(PzTarget, OnlyWebAddressesCount) {
  EXPECT_TRUE(is_http_url("https://cdn.example/dl/a%28b%29.mkv"));
  EXPECT_TRUE(is_http_url("HTTP://127.0.0.1:8/x"));
  for (const char *bad : {"", "https://", "file:///etc/passwd", "/etc/passwd",
                          "--sub-file=x", "https://a b", "https://a\tb",
                          "https://a\nb", "memory://x", "ftp://host/x"})
    EXPECT_FALSE(is_http_url(bad)) << bad;
  // 9008 bytes with the scheme: an address too long is refused even when every character in it is
  // fine.
  EXPECT_FALSE(is_http_url("https://" + std::string(9000, 'a')));
}

TEST(PzOptions, ValuesAndRefusals) {
  Options o;
  // An empty string means success. The key without the pz- prefix belongs to another script and
  // must be passed over, not refused as unknown.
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
  // The leading zero does not make the number octal or invalid: "05" is 5.
  EXPECT_EQ(o.episode, 5);
  EXPECT_TRUE(o.allow_writes);
  EXPECT_FALSE(o.keep_instant_only);
  EXPECT_EQ(o.key_file, "/k");
  EXPECT_EQ(o.max_answer_mib, 4096u);

  // One bad option to a map, so that a failure points at a single value.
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
    // A marker value: a refused parse must leave the caller's options as they were, so 7 has to
    // survive.
    untouched.season = 7;
    const std::string why = parse_options(m, &untouched);
    EXPECT_NE(why, "") << m.begin()->first;
    // The refusal may name the option but must not repeat its value, which here is a key.
    EXPECT_EQ(why.find("secret1234"), std::string::npos);
    EXPECT_EQ(untouched.season, 7);
  }
}

TEST(PzPlaylist, OneLineNames) {
  // Each control character becomes its own space, with no merging, so "\r\n" leaves two.
  EXPECT_EQ(one_line("a\nb\r\nc\td"), "a b  c d");
  // U+0085 and U+2028 also break lines; each is one character of several bytes and gives one
  // space.
  EXPECT_EQ(one_line("x\xC2\x85y\xE2\x80\xA8z"), "x y z");
  EXPECT_EQ(one_line("Amélie – 千"), "Amélie – 千");
  // What a terminal would obey or mis-show: bidirectional overrides and
  // isolates, and bytes outside well-formed UTF-8.
  EXPECT_EQ(one_line("a\u202Eb\u2066c\u2069d"), "a b c d");
  // Malformed input gives one space per byte: 1 for FF, 2 for the overlong C0 AF, 3 for the
  // surrogate ED A0 80 and 2 for the cut-off E2 80. The literals are split because a hex escape
  // would otherwise swallow the letter after it.
  EXPECT_EQ(one_line("a\xFF" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x80"), "a b  c   d  ");
}

TEST(PzPlaylist, SubtitlesBelongToTheirVideo) {
  struct Case {
    const char *sub, *video;
    bool match;
  };
  // After the video's name without its extension may come nothing or one language tag, in any
  // letter case. "en.forced" is two tags, and "E012" merely begins with "E01".
  const Case cases[] = {
      {"Show.S01E01.srt", "Show.S01E01.mkv", true},
      {"Show.S01E01.fr.srt", "Show.S01E01.mkv", true},
      {"show.s01e01.EN.ASS", "Show.S01E01.mp4", true},
      {"Show.S01E01.pt-BR.vtt", "Show.S01E01.mkv", true},
      {"Show.S01E01.en.forced.srt", "Show.S01E01.mkv", false},
      {"Show.S01E012.srt", "Show.S01E01.mkv", false},
      {"Show.S01E02.srt", "Show.S01E01.mkv", false},
      {"Show.S01E01.srt", "Show.S01E01.srt", false},
      {"Show.S01E01.txt", "Show.S01E01.mkv", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(subtitle_of(c.sub, c.video), c.match) << c.sub << " " << c.video;
}

// A stand-in recogniser: "EsNN" gives season s, episode NN.
bool fake_se(const std::string &name, int *s, int *e) {
  const std::size_t at = name.find("E");
  // Three characters must follow the E. They are not checked to be digits: std::stoi would throw
  // on "Extras", so build_playlist must not ask about that folder. "x E110.mkv" gives season 1,
  // episode 10.
  if (at == std::string::npos || at + 3 >= name.size()) return false;
  *s = name[at + 1] - '0';
  *e = std::stoi(name.substr(at + 2, 2));
  return true;
}

std::vector<std::string> titles(const std::vector<Entry> &es) {
  std::vector<std::string> out;
  for (const Entry &e : es) out.push_back(e.title);
  return out;
}

TEST(PzPlaylist, EpisodesFirstThenNamesWithSubtitlesAttached) {
  const std::string cdn = "https://cdn.example/";
  // The rows are out of order on purpose. Three of them get no entry of their own: the two
  // subtitles of E102 and the row whose id is malformed.
  const std::vector<Row> rows = {
      {"part 10.mkv", "fa1", cdn + "p10", false},
      {"x E110.mkv", "fa2", cdn + "e110", false},
      {"Part 9.mkv", "fa3", cdn + "p9", false},
      {"x E102.mkv", "fa4", "fa4", false},
      {"x E102.de.srt", "fa5", cdn + "e102.de", false},
      {"x E102.srt", "fa6", "fa6", false},  // no link: cannot be a track
      {"Extras", "fa7", "fa7", true},
      {"x E201.mkv", "fa8", cdn + "e201", false},
      {"bad id", "f../x", cdn + "bad", false},
      {"x\nE101\r.mkv", "fa9", "javascript:alert(1)", false},
  };
  const std::vector<Entry> es = build_playlist(rows, fake_se);
  // Episodes sort by season and number: 1/01, 1/02, 1/10, 2/01. The rest, folders included, sort
  // by name without regard to case and with numbers by value, so 9 comes before 10.
  EXPECT_EQ(titles(es),
            (std::vector<std::string>{"x E101 .mkv", "x E102.mkv", "x E110.mkv",
                                      "x E201.mkv", "Extras", "Part 9.mkv",
                                      "part 10.mkv"}));
  EXPECT_EQ(es[0].link, "");  // not a web address: resolved by its id
  EXPECT_EQ(es[1].url, "pz://fa4");
  EXPECT_EQ(es[1].link, "");
  EXPECT_EQ(es[1].subs, std::vector<std::string>{cdn + "e102.de"});
  EXPECT_TRUE(es[4].folder);
  EXPECT_EQ(es[5].link, cdn + "p9");

  // Without a recogniser the listing's order stays.
  EXPECT_EQ(titles(build_playlist({rows[0], rows[2], rows[6]}, nullptr)),
            (std::vector<std::string>{"part 10.mkv", "Part 9.mkv", "Extras"}));
}

TEST(PzPlaylist, M3uHoldsOnlyOurEntriesOneLineEach) {
  // The line break in the first title must become a space, or the text after it would stand on a
  // line of its own and be read as an address to play.
  const std::vector<Entry> es = {{"pz://fa1", "a\nhttps://evil/#EXTINF", false, "", {}},
                                 {"pz://files", "files", true, "", {}}};
  EXPECT_EQ(m3u(es),
            "#EXTM3U\n#EXTINF:-1,a https://evil/#EXTINF\npz://fa1\n"
            "#EXTINF:-1,files\npz://files\n");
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
    // The range runs from first to first + n - 1: first 2 with n 3 covers entries 2, 3 and 4.
    l.expanded(id, first, n);
  };
  // An id that lies in no recorded range counts as the viewer's own.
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
  // The rows share one Lineage, so their order matters. The first expands entry 4 into 5, which
  // was ours until now, and the newer range decides. The second makes 9 foreign, so the third
  // stays foreign despite its local path.
  for (const auto &c : cases) {
    open(c.id, c.address, false, c.id + 1, 1);
    EXPECT_EQ(l.origin(c.id + 1).kind, c.kind) << c.what;
  }
  EXPECT_EQ(l.origin(30).kind, Kind::kViewer);  // a later loadfile
}

}  // namespace
}  // namespace pz
