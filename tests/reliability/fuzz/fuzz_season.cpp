// Fuzz target: season and episode recognition. A name is recognised with
// both numbers positive and in range, or not at all with both slots left as
// they were; the result agrees with the recognisers written out plainly
// below, and the export agrees with the internal function.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

// The seven recognisers and their order, one plain loop each.
struct Rule {
  // Views the caller's text without copying it, so that text must outlive the Rule.
  std::string_view s;

  // Reading past the end gives '\0', which is no digit and matches no letter, so the lookahead
  // below needs no bounds checks.
  char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
  static char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // One or two digits not followed by a third; its value and length.
  bool small(std::size_t i, int *v, std::size_t *len) const {
    if (!digit(at(i))) return false;
    if (!digit(at(i + 1))) {
      *v = at(i) - '0';
      *len = 1;
      return true;
    }
    // Only what follows is checked, not what precedes: in "123", index 0 fails but index 1 yields
    // 23.
    if (digit(at(i + 2))) return false;
    *v = (at(i) - '0') * 10 + (at(i + 1) - '0');
    *len = 2;
    return true;
  }
  // Only the name's side is folded, so w must be given in lower case.
  bool word(std::size_t i, std::string_view w) const {
    for (std::size_t k = 0; k < w.size(); ++k)
      if (fold(at(i + k)) != w[k]) return false;
    return true;
  }
  // The first marker with a usable number wins, even inside a word: "S2024 s3" gives 3, because
  // 2024 has too many digits.
  bool marked(char m, int *v) const {
    std::size_t len;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (fold(s[i]) == m && small(i + 1, v, &len)) return true;
    return false;
  }
  bool ep(int *v) const {
    std::size_t len;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] == 'E' && at(i + 1) == 'p' && small(i + 2, v, &len)) return true;
    return false;
  }
  // Offsets count from the 's': "season " is 7 characters and " episode " 9, so in "Season 2
  // Episode 10" the second number starts at 16 + 1 = 17.
  bool full(int *a, int *b) const {
    std::size_t l1, l2;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (fold(s[i]) == 's' && word(i + 1, "eason ") && small(i + 7, a, &l1) &&
          word(i + 7 + l1, " episode ") && small(i + 16 + l1, b, &l2))
        return true;
    return false;
  }
  // Only a lower-case 'x' counts. "1920x1080" fails because 1080 runs past two digits.
  bool cross(int *a, int *b) const {
    std::size_t l1, l2;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (small(i, a, &l1) && at(i + l1) == 'x' && small(i + l1 + 1, b, &l2))
        return true;
    return false;
  }
  bool absolute(int *v) const {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != ' ') continue;
      std::size_t d = 0;
      int x = 0;
      while (d < 5 && digit(at(i + 1 + d))) x = x * 10 + (at(i + 1 + d++) - '0');
      if (d >= 1 && d <= 4 && at(i + 1 + d) == ' ') {
        *v = x;
        return true;
      }
    }
    return false;
  }
  bool sep(int *a, int *b) const {
    std::size_t l1, l2;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (fold(s[i]) == 's' && small(i + 1, a, &l1) && word(i + 1 + l1, "ep") &&
          small(i + 3 + l1, b, &l2))
        return true;
    return false;
  }
  bool has_season() const {
    for (std::size_t i = 0; i < s.size(); ++i)
      if (word(i, "season")) return true;
    return false;
  }
  // The bare 'e' form is tried over the whole name first, so "Ep3 e5" gives 5.
  bool episode(int *e) const { return marked('e', e) || ep(e); }

  int recognise(int *season, int *episode_out) const {
    if (s.empty()) return 0;
    // Scratch values: a failed attempt may leave one behind, but a recogniser that succeeds
    // overwrites what it reports.
    int a = 0, b = 0;
    if (episode(&b) && marked('s', &a) && a > 0 && b > 0) {
    } else if (full(&a, &b) && a > 0 && b > 0) {
    } else if (cross(&a, &b) && a > 0 && b > 0) {
    } else if (!has_season() && absolute(&b) && b > 0) {
      // An absolute number carries no season, so one is chosen by range: " 900 " gives 21, " 12 "
      // gives 1.
      a = b >= 892 && b <= 1199 ? 21 : 1;
    } else if (!has_season() && episode(&b) && b > 0) {
      // Also reached when the season was zero: "S00E05" fails the first branch and ends as season
      // 1, episode 5.
      a = 1;
    } else if (!(sep(&a, &b) && a > 0 && b > 0)) {
      // Leaves before either slot is written, which keeps the caller's values on a miss.
      return 0;
    }
    *season = a;
    *episode_out = b;
    return 1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string name(lvpm_fuzz::bytes(d, n));
  // Negative and distinct, so no valid result can equal them and any stray write shows.
  int season = -7;
  int episode = -9;
  const int found = lvpm_season_episode(name.c_str(), &season, &episode);
  LVPM_CHECK(found == 0 || found == 1, name);
  int rs = -7;
  int re = -9;
  const int want = Rule{name.c_str()}.recognise(&rs, &re);
  LVPM_CHECK(found == want && season == rs && episode == re,
             name + " gives " + std::to_string(season) + "," +
                 std::to_string(episode) + "; the rules give " +
                 std::to_string(rs) + "," + std::to_string(re));
  if (found == 1) {
    // Two digits cap a season at 99; the space-delimited form allows four, hence 9999.
    LVPM_CHECK(season > 0 && season <= 99, name);
    LVPM_CHECK(episode > 0 && episode <= 9999, name);
  } else {
    LVPM_CHECK(season == -7 && episode == -9, name);
  }
  int s2 = -7;
  int e2 = -9;
  LVPM_CHECK(lvpm_parse_season_episode(name.c_str(), &s2, &e2) == found, name);
  LVPM_CHECK(s2 == season && e2 == episode, name);
  // Null slots must not change the verdict.
  LVPM_CHECK(lvpm_parse_season_episode(name.c_str(), nullptr, nullptr) == found,
             name);
  return 0;
}
