// Season and episode recognition: the behaviour tables, and hostile input in
// exactly-sized heap buffers so that a sanitizer catches any read past the
// terminating NUL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lvpm_internal.h"

namespace {

constexpr int kUntouched = -77;

// A heap copy with no spare byte after the NUL.
struct ExactText {
  explicit ExactText(const std::string &s)
      : p(static_cast<char *>(std::malloc(s.size() + 1))) {
    std::memcpy(p.get(), s.c_str(), s.size() + 1);
  }
  TextPtr p;
  const char *c_str() const { return p.get(); }
};

struct Outcome {
  int rc;
  int season;
  int episode;
};

Outcome recognise(const std::string &name) {
  ExactText t(name);
  Outcome o{0, kUntouched, kUntouched};
  o.rc = lvpm_season_episode(t.c_str(), &o.season, &o.episode);
  return o;
}

struct Hit {
  const char *name;
  int season;
  int episode;
  int step;  // the step that decides, for the reader
};

constexpr Hit kHits[] = {
    {"Show.S01E02.mkv", 1, 2, 2},
    {"show.s01e02.mkv", 1, 2, 2},
    {"Show.S1E2.mkv", 1, 2, 2},
    {"Show S01 E02.mkv", 1, 2, 2},
    {"Show.E02.S01.mkv", 1, 2, 2},
    {"Show.S01Ep05.mkv", 1, 5, 2},
    {"Show.Ep12.S02.mkv", 2, 12, 2},
    {"Show.s10.e100.e05.mkv", 10, 5, 2},
    {"Show.E02.E03.S04.mkv", 4, 2, 2},
    {"Show 3x04 S05E06.mkv", 5, 6, 2},
    {"Show Season 1 Episode 2.mkv", 1, 2, 3},
    {"show SEASON 10 EPISODE 20.mkv", 10, 20, 3},
    {"Show 1x05.mkv", 1, 5, 4},
    {"Show 01x05.mkv", 1, 5, 4},
    {"Show 720x480 1x02.mkv", 1, 2, 4},
    {"Show 1234x05.mkv", 34, 5, 4},
    {"Show.S1x05.mkv", 1, 5, 4},
    {"Show - 07 - 3x04.mkv", 3, 4, 4},
    {"Show 12 1080p.mkv", 1, 12, 5},
    {"Show - 07 [1080p].mkv", 1, 7, 5},
    {"Show 891 x.mkv", 1, 891, 5},
    {"Show 892 x.mkv", 21, 892, 5},
    {"Show 1199 x.mkv", 21, 1199, 5},
    {"Show 1200 x.mkv", 1, 1200, 5},
    {"Show 0892 x.mkv", 21, 892, 5},
    {"Show 2019 E05.mkv", 1, 2019, 5},
    {"Show.E03 12 .mkv", 1, 12, 5},
    {"Show.E05.mkv", 1, 5, 6},
    {"Show.Ep12.mkv", 1, 12, 6},
    {"Show.S00E05.mkv", 1, 5, 6},
    {"Show.S2015E01.mkv", 1, 1, 6},
    {"Name2E05.mkv", 1, 2, 6},
    {"E5 S0 S3", 1, 5, 6},
    {"Show.S01EP05.mkv", 1, 5, 7},
    {"Show.s01ep05.mkv", 1, 5, 7},
    {"Show.Season.S03EP07.mkv", 3, 7, 7},
};

constexpr const char *kMisses[] = {
    "Show.S01E00.mkv",
    "Show.S01E002.mkv",
    "Show.E100.mkv",
    "Show.EP05.mkv",
    "Show.ep05.mkv",
    "Show Season 1  Episode 2.mkv",
    "Show.Season.1.Episode.2.mkv",
    "Show Season 1 Ep 2.mkv",
    "Show Season 0 Episode 2.mkv",
    "Show Season 01 Episode 100.mkv",
    "Show 1X05.mkv",
    "Show 100x05.mkv",
    "Show 1080x720.mkv",
    "Show 12345 x.mkv",
    "Show - 07.mkv",
    "Show.Season.E05.mkv",
    "Show.Preseason.E05.mkv",
    "Show.S01.Ep.02.mkv",
    "Show S2 ep3.mkv",
    "Ep0 Ep5",
    "The.Movie.2019.1080p.mkv",
};

TEST(SeasonEpisode, RecognisesEveryForm) {
  for (const Hit &h : kHits) {
    const Outcome o = recognise(h.name);
    EXPECT_EQ(o.rc, 1) << h.name << " (step " << h.step << ")";
    EXPECT_EQ(o.season, h.season) << h.name;
    EXPECT_EQ(o.episode, h.episode) << h.name;
  }
}

TEST(SeasonEpisode, NamesWithoutUsablePatternLeaveSlotsAlone) {
  for (const char *name : kMisses) {
    const Outcome o = recognise(name);
    EXPECT_EQ(o.rc, 0) << name;
    EXPECT_EQ(o.season, kUntouched) << name;
    EXPECT_EQ(o.episode, kUntouched) << name;
  }
}

TEST(SeasonEpisode, NullAndEmptyGiveNothing) {
  int s = kUntouched;
  int e = kUntouched;
  EXPECT_EQ(lvpm_season_episode(nullptr, &s, &e), 0);
  EXPECT_EQ(recognise("").rc, 0);
  EXPECT_EQ(s, kUntouched);
  EXPECT_EQ(e, kUntouched);
}

TEST(SeasonEpisode, SeasonWordInAnyCaseDisablesAbsoluteAndLoneEpisode) {
  for (const char *name : {"Show SEASONS 12 x.mkv", "Show.sEaSoN.E05.mkv",
                           "Offseason 07 .mkv"}) {
    EXPECT_EQ(recognise(name).rc, 0) << name;
  }
  EXPECT_EQ(recognise("Show seaso 12 x.mkv").episode, 12);
}

// Texts that stop right inside a pattern: each must fail at the NUL, and
// the sanitizer proves that no scan looked beyond it.
TEST(SeasonEpisode, TextsEndingInsideAPattern) {
  for (const char *name :
       {"Show.S0", "Show.S01E", "Show.S01E0", "Show.S01Ep", "Show.S01EP",
        "Show Season 1 Episode ", "Show Season 1 Episode", "Show Season ",
        "Show Season", "Show 12", "Show 1x", "Show 1", " ", "E", "Ep", "S",
        "S1", "S1e", "S1ep", "x", "1x"}) {
    const Outcome o = recognise(name);
    EXPECT_EQ(o.rc, 0) << name;
    EXPECT_EQ(o.season, kUntouched) << name;
  }
  EXPECT_EQ(recognise("S1E").rc, 0);
  EXPECT_EQ(recognise("E5").episode, 5);
  EXPECT_EQ(recognise("S1ep2").season, 1);
}

// Every prefix of every table row, each in its own exact buffer: a read past
// the NUL anywhere in the seven scans shows up here under the sanitizer.
TEST(SeasonEpisode, EveryPrefixOfTheTablesStaysInBounds) {
  std::vector<std::string> names;
  for (const Hit &h : kHits) names.emplace_back(h.name);
  for (const char *m : kMisses) names.emplace_back(m);
  for (const std::string &n : names) {
    for (std::size_t len = 0; len <= n.size(); ++len) {
      const Outcome o = recognise(n.substr(0, len));
      if (o.rc == 0) {
        EXPECT_EQ(o.season, kUntouched) << n.substr(0, len);
        EXPECT_EQ(o.episode, kUntouched) << n.substr(0, len);
      } else {
        EXPECT_EQ(o.rc, 1);
      }
    }
  }
}

TEST(SeasonEpisode, NamesFullOfDigits) {
  EXPECT_EQ(recognise("1234567890123456789").rc, 0);
  EXPECT_EQ(recognise(std::string(5000, '7')).rc, 0);
  EXPECT_EQ(recognise(std::string(2000, '9') + "x" + std::string(2000, '9')).rc,
            0);
  // Short numbers take no notice of the digits before them.
  const Outcome cross = recognise(std::string(3000, '1') + "99x99");
  EXPECT_EQ(cross.rc, 1);
  EXPECT_EQ(cross.season, 99);
  EXPECT_EQ(cross.episode, 99);
  const Outcome spaced = recognise("1 22 333 4444 55555");
  EXPECT_EQ(spaced.episode, 22);
  EXPECT_EQ(recognise(" 00000 ").rc, 0);
  EXPECT_EQ(recognise(" 0000 ").rc, 0);
}

// No byte of 0x80 and above is a letter or a digit, whatever the locale.
TEST(SeasonEpisode, HighBytesAreNeitherLettersNorDigits) {
  struct Row {
    const char *name;
    int rc;
    int season;
    int episode;
  };
  constexpr Row rows[] = {
      // 0xD3 and 0xC5 are 'S'/'E' shifted by 0x80: no marker.
      {"Show.\xd3" "01\xc5" "02.mkv", 0, kUntouched, kUntouched},
      {"Show.\xd3" "01E02.mkv", 1, 1, 2},
      {"Show.S01\xc5" "02.mkv", 0, kUntouched, kUntouched},
      // Latin-1 superscript digits.
      {"Show.S01E\xb2.mkv", 0, kUntouched, kUntouched},
      {"Show \xb9\xb2 x.mkv", 0, kUntouched, kUntouched},
      {"\xff\xfe\x80\x81 07 \xff", 1, 1, 7},
      {"\xd3\xc5\xc1\xd3\xcf\xce E05", 1, 1, 5},  // "SEASON" + 0x80
  };
  for (const Row &r : rows) {
    const Outcome o = recognise(r.name);
    EXPECT_EQ(o.rc, r.rc) << r.name;
    EXPECT_EQ(o.season, r.season) << r.name;
    EXPECT_EQ(o.episode, r.episode) << r.name;
  }
}

TEST(SeasonEpisode, PathsAreReadAsOneName) {
  const Outcome o = recognise("Season 2\\Show.S02E05.mkv");
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.season, 2);
  EXPECT_EQ(o.episode, 5);
}

}  // namespace
