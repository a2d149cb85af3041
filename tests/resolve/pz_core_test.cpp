// Tests of the resolver's address forms and playlists.
#include "pz_core.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace pz {
namespace {

// parse_target has three outcomes: no value for an address that is not the resolver's, kBad with
// an empty arg for one that is but is malformed, and a usable kind otherwise. A caller must check
// has_value() before the kind.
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
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->kind, c.kind) << c.url;
    EXPECT_EQ(t->arg, c.arg) << c.url;
  }
  // These give no value rather than kBad: pz:/x lacks a slash and magnet:xt lacks the question
  // mark, so neither counts as the resolver's own scheme.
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
  // The string is 9008 characters long and otherwise well formed, so its length alone must get it
  // refused.
  EXPECT_FALSE(is_http_url("https://" + std::string(9000, 'a')));
}

TEST(PzTarget, OnlyTheViewersOwnEntryAddsATransfer) {
  const Target add{Target::kAdd, "magnet:?xt=urn:btih:x"};
  const Target magnet{Target::kMagnet, "magnet:?xt=urn:btih:x"};
  const Target item{Target::kItem, "fAbc"};
  // An empty string means the write may go ahead. The flag matters for add and magnet targets; an
  // item passes even with false, since opening it adds no transfer.
  EXPECT_EQ(write_refusal(add, true, "do X"), "");
  EXPECT_EQ(write_refusal(item, false, "do X"), "");
  for (const Target &t : {add, magnet}) {
    const std::string why = write_refusal(t, false, "do X");
    EXPECT_NE(why.find("would add a transfer"), std::string::npos) << why;
    // The caller's hint closes the message, so its last four characters must be "do X" unchanged.
    EXPECT_EQ(why.substr(why.size() - 4), "do X");
  }
}

// A film with thousands of subtitle files: only a few dozen are fetched
// before it plays, those naming a language first, in their own order.
TEST(PzPlaylist, AttachedTracksAreBoundedLanguagesFirst) {
  const std::vector<Track> few = {{"https://h/a.srt", "a.srt", ""},
                                  {"https://h/b.en.srt", "b.en.srt", "en"}};
  // Below the cap the list comes back untouched: a.srt, without a language, stays ahead of
  // b.en.srt. Preferring languages decides which tracks are kept, not how they are ordered.
  EXPECT_EQ(attached_tracks(few), few);
  std::vector<Track> many;
  for (std::size_t i = 0; i < 2000; ++i)
    many.push_back({"https://h/" + std::to_string(i) + ".srt", "t",
                    i % 100 == 7 ? "fr" : ""});
  const std::vector<Track> kept = attached_tracks(many);
  ASSERT_EQ(kept.size(), kMaxTracks);
  std::size_t with_language = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!kept[i].lang.empty()) ++with_language;
    if (i > 0) {
      EXPECT_LT(std::stoi(kept[i - 1].url.substr(10)),
                std::stoi(kept[i].url.substr(10)));
    }
  }
  // Indexes 7, 107 and so on up to 1907 carry "fr", which makes 20 in 2000. Simply cutting the
  // list at the cap would lose the late ones.
  EXPECT_EQ(with_language, 20u);  // every one of them
}

TEST(PzPlaylist, OneLineNames) {
  // Each control character becomes a space of its own and runs are not merged, so the \r\n pair
  // leaves two spaces.
  EXPECT_EQ(one_line("a\nb\r\nc\td"), "a b  c d");
  // C2 85 is U+0085 and E2 80 A8 is U+2028, both line breaks outside ASCII. A well-formed
  // character is replaced as a whole, giving one space and not one for each byte.
  EXPECT_EQ(one_line("x\xC2\x85y\xE2\x80\xA8z"), "x y z");
  EXPECT_EQ(one_line("Amélie – 千"), "Amélie – 千");
  // What a terminal would obey or mis-show: bidirectional overrides and
  // isolates, and bytes outside well-formed UTF-8.
  EXPECT_EQ(one_line("a\u202Eb\u2066c\u2069d"), "a b c d");
  // Malformed input costs one space per byte: one for FF, two for the overlong C0 AF, three for
  // the surrogate ED A0 80, two for the cut-off E2 80. The literals are split because a hex escape
  // would otherwise swallow the "b" or "c" that follows.
  EXPECT_EQ(one_line("a\xFF" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x80"), "a b  c   d  ");
}

TEST(PzPlaylist, SubtitlesBelongToTheirVideo) {
  struct Case {
    const char *sub, *video;
    bool match;
  };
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
  // The first capital E decides: "x E102.mkv" gives season 1, episode 2, and "S01E02.mkv" gives
  // season 0, episode 2, as stoi stops at the dot. Digits must follow that E, since stoi throws on
  // letters; a name without a capital E is simply declined.
  const std::size_t at = name.find("E");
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
  // Recognised episodes come first by season and number, then the other names without regard to
  // case and with numbers read whole, so "Part 9" precedes "part 10". The line breaks around E101
  // turn into spaces in the title, and the row "bad id" yields no entry.
  EXPECT_EQ(titles(es),
            (std::vector<std::string>{"x E101 .mkv", "x E102.mkv", "x E110.mkv",
                                      "x E201.mkv", "Extras", "Part 9.mkv",
                                      "part 10.mkv"}));
  EXPECT_EQ(es[0].link, "");  // not a web address: resolved by its id
  EXPECT_EQ(es[1].url, "pz://fa4");
  EXPECT_EQ(es[1].link, "");
  // The E102 subtitle whose locator is just its id is left out, because a track needs a web
  // address to load from.
  EXPECT_EQ(es[1].subs,
            (std::vector<Track>{{cdn + "e102.de", "x E102.de.srt", "de"}}));
  EXPECT_TRUE(es[4].folder);
  EXPECT_EQ(es[5].link, cdn + "p9");

  // Without a recogniser the listing's order stays.
  EXPECT_EQ(titles(build_playlist({rows[0], rows[2], rows[6]}, nullptr)),
            (std::vector<std::string>{"part 10.mkv", "Part 9.mkv", "Extras"}));
}

// The pairing rule as it was before the index: every subtitle compared
// with every video.
bool paired_before(std::string_view sub, std::string_view video) {
  const auto fold = [](std::string_view s) {
    std::string o(s);
    for (char &c : o)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return o;
  };
  // A dot at position 0 does not start an extension, so the stem of ".mkv" is the whole name and
  // ".mkv.fr.srt" pairs with it as language "fr".
  const auto stem_of = [](std::string_view n) {
    const std::size_t dot = n.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? n : n.substr(0, dot);
  };
  if (!is_subtitle(sub) || is_subtitle(video)) return false;
  const std::string stem = fold(stem_of(sub)), base = fold(stem_of(video));
  if (stem == base) return true;
  // The size test comes first: it demands a dot plus at least one character after the base, and
  // keeps stem[base.size()] within bounds. "x..srt" has the stem "x." and fails here against
  // "x.mkv".
  if (stem.size() < base.size() + 2 || stem[base.size()] != '.' ||
      stem.compare(0, base.size(), base) != 0)
    return false;
  const std::string lang = stem.substr(base.size() + 1);
  // Sixteen characters still pass and seventeen do not, which is why the table holds names ending
  // in "mnop" and "mnopq". A further dot fails the loop below: "a.b.c.srt" belongs to "a.b.mkv"
  // but not to "a.mkv".
  if (lang.size() > 16) return false;
  for (char c : lang)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      return false;
  return true;
}

TEST(PzPlaylist, SubtitleIndexGivesThePairsOfThePairwiseRule) {
  // Every name of the tables above, and a few where a stem holds dots.
  std::vector<std::string> names = {"Show.S01E01.srt",
                                    "Show.S01E01.fr.srt",
                                    "show.s01e01.EN.ASS",
                                    "Show.S01E01.pt-BR.vtt",
                                    "Show.S01E01.en.forced.srt",
                                    "Show.S01E012.srt",
                                    "Show.S01E02.srt",
                                    "Show.S01E01.txt",
                                    "Show.S01E01.mkv",
                                    "Show.S01E01.mp4",
                                    "x E102.mkv",
                                    "x E102.de.srt",
                                    "part 10.mkv",
                                    "Show.mkv",
                                    ".mkv",
                                    ".mkv.fr.srt",
                                    "x..srt",
                                    "x.mkv",
                                    "a.b.c.srt",
                                    "a.mkv",
                                    "a.b.mkv",
                                    "Show.S01E01.abcdefghijklmnopq.srt",
                                    "Show.S01E01.abcdefghijklmnop.srt"};
  std::vector<Row> rows;
  for (std::size_t i = 0; i < names.size(); ++i)
    rows.push_back({names[i], "fr" + std::to_string(i),
                    "https://cdn.example/" + std::to_string(i), false});
  const std::vector<Entry> es = build_playlist(rows, nullptr);
  // Locators are unique by index, so comparing URLs tells the subtitles apart and also checks that
  // they keep the listing's order. Several videos share this folder, so the rule that a lone video
  // takes all subtitles stays out of play.
  for (const Entry &e : es) {
    std::vector<std::string> expected, got;
    for (const Row &r : rows)
      if (paired_before(r.name, e.title)) expected.push_back(r.locator);
    for (const Track &t : e.subs) got.push_back(t.url);
    EXPECT_EQ(got, expected) << e.title;
  }
  // Names such as the .txt and the subtitles never become entries above, so the direct comparison
  // covers all ordered pairs, including a name with itself.
  for (const std::string &v : names)
    for (const std::string &s : names)
      EXPECT_EQ(subtitle_of(s, v), paired_before(s, v)) << s << " " << v;
}

TEST(PzPlaylist, SubtitleLanguageFromTheName) {
  const std::pair<const char *, const char *> cases[] = {
      {"Amélie.fr.srt", "fr"},
      {"x.pt-BR.srt", "pt-BR"},
      {"Show.S01E01.en.forced.srt", "en"},
      {"Show.S01E01.ENG.SDH.ass", "ENG"},
      {"Folder.fr/Show.srt", ""},
      {"Show Season 1 Episode 1.srt", ""},
      {"Movie.2001.srt", ""},
      {"fr.srt", ""},
      {"x.forced.srt", ""},
      {"x.english.srt", ""},
  };
  // The language is a short dotted part after the name proper: "fr.srt" has none, and a dot in a
  // folder name does not count. Markers such as forced or SDH are passed over to reach the code
  // before them, and its case is kept.
  for (const auto &[name, lang] : cases)
    EXPECT_EQ(subtitle_language(name), lang) << name;
  for (const char *folder : {"Subs", "SUBTITLES", "sub"})
    EXPECT_TRUE(is_subtitle_folder(folder)) << folder;
  // The folder name must match as a whole, so a mere beginning such as "Sub" in "Subway" is not
  // enough.
  for (const char *folder : {"Subs2", "Extras", "Subway"})
    EXPECT_FALSE(is_subtitle_folder(folder)) << folder;
}

TEST(PzPlaylist, OnlyMediaAndFoldersBecomeEntries) {
  const std::string cdn = "https://cdn.example/";
  const std::vector<Row> rows = {
      {"Show.S01E01.mkv", "fb1", cdn + "1", false},
      {"Show.nfo", "fb2", cdn + "2", false},
      {"cover.jpg", "fb3", cdn + "3", false},
      {"Show.S01E01.sfv", "fb4", cdn + "4", false},
      {"Soundtrack.FLAC", "fb5", cdn + "5", false},
      {"Extras", "fb6", "fb6", true},
      {"readme.txt", "fb7", cdn + "7", false},
      {"Show.S01E02.rar", "fb8", cdn + "8", false},
  };
  // Extensions compare without regard to case, so .FLAC counts as media. A folder needs no
  // extension.
  EXPECT_EQ(titles(build_playlist(rows, nullptr)),
            (std::vector<std::string>{"Show.S01E01.mkv", "Soundtrack.FLAC",
                                      "Extras"}));
  EXPECT_TRUE(build_playlist({rows[1], rows[6]}, nullptr).empty());
}

TEST(PzPlaylist, AFolderWithOneVideoTakesEverySubtitle) {
  const std::string cdn = "https://cdn.example/";
  // Percent-escapes stay in links; titles are the names.
  const std::vector<Row> movie = {
      {"Le Fabuleux Destin d'Amélie Poulain (2001).mkv", "fc1", cdn + "m",
       false},
      {"Amélie.fr.srt", "fc2", cdn + "Am%C3%A9lie.fr.srt", false},
      {"English.en.forced.srt", "fc3", cdn + "e", false},
      {"Soundtrack.mp3", "fc4", cdn + "s", false},
  };
  const std::vector<Entry> es = build_playlist(movie, nullptr);
  ASSERT_EQ(es.size(), 2u);
  // Neither subtitle shares the film's stem; both attach because it is the folder's one video. The
  // soundtrack does not count as a second video and gets no subtitles itself.
  EXPECT_EQ(es[0].subs, (std::vector<Track>{
                            {cdn + "Am%C3%A9lie.fr.srt", "Amélie.fr.srt", "fr"},
                            {cdn + "e", "English.en.forced.srt", "en"}}));
  EXPECT_TRUE(es[1].subs.empty());

  // In the flat listing of files, each folder counts on its own.
  const std::vector<Row> files = {
      {"B/Show.S01E02.mkv", "fd1", cdn + "b2", false},
      {"A/Movie.mkv", "fd2", cdn + "a", false},
      {"B/Show.S01E01.mkv", "fd3", cdn + "b1", false},
      {"A/Any name.srt", "fd4", cdn + "as", false},
      {"B/Other.srt", "fd5", cdn + "bs", false},
      {"Top.S01E03.mkv", "fd6", cdn + "t", false},
  };
  const std::vector<Entry> fs = build_playlist(files, fake_se);
  // Folders are sorted before episodes, with the top level first. By episode number alone, both
  // files of B would come ahead of Top.S01E03.mkv.
  EXPECT_EQ(titles(fs), (std::vector<std::string>{
                            "Top.S01E03.mkv", "A/Movie.mkv",
                            "B/Show.S01E01.mkv", "B/Show.S01E02.mkv"}));
  // A holds one video, which takes "Any name.srt". B holds two, so "Other.srt", matching neither,
  // is attached to none, and the top-level video finds no subtitle beside it.
  EXPECT_EQ(fs[1].subs.size(), 1u);
  EXPECT_TRUE(fs[2].subs.empty());
  EXPECT_TRUE(fs[0].subs.empty());
}

TEST(PzPlaylist, NumbersCountWholeWhereTwoNamesBeginAlike) {
  // Names and folders that agree up to the middle of a number: the number
  // is still read whole ("19" before "100", "Season 9" before "Season 10").
  const std::vector<Row> rows = {
      {"Season 10/Film 100.mkv", "fe1", "fe1", false},
      {"Season 9/Film 19.mkv", "fe2", "fe2", false},
      {"Season 9/Film 100.mkv", "fe3", "fe3", false},
      {"Season 9/Film 0019b.mkv", "fe4", "fe4", false},
      {"Season 9/film 19a.mkv", "fe5", "fe5", false},
      {"Season 1/Film 2.mkv", "fe6", "fe6", false},
  };
  // No name has a capital E, so fake_se declines them all and the names decide. 19 and 0019 are
  // equal as numbers, which leaves the text after them to order "19.mkv", "19a" and "0019b".
  EXPECT_EQ(titles(build_playlist(rows, fake_se)),
            (std::vector<std::string>{
                "Season 1/Film 2.mkv", "Season 9/Film 19.mkv",
                "Season 9/film 19a.mkv", "Season 9/Film 0019b.mkv",
                "Season 9/Film 100.mkv", "Season 10/Film 100.mkv"}));
}

}  // namespace
}  // namespace pz
