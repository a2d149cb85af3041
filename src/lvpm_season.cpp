// lvpm_season.cpp: season and episode numbers from release file names.
//
// Seven small recognisers over bytes, tried in a fixed order. Everything here
// is pure: no allocation, no library call, no locale. Every look-ahead is
// guarded by the byte before it, so no scan reads past the terminating NUL:
// a pattern byte never equals NUL, and a comparison that fails at the NUL
// stops there.
#include <string_view>

#include "lvpm_internal.h"

namespace {

constexpr std::string_view kEason = "eason ";      // after the S of "Season "
constexpr std::string_view kEpisode = " episode ";  // between the two numbers
constexpr std::string_view kEp = "ep";              // S01ep05 marker
constexpr std::string_view kSeason = "season";      // no absolute number, no lone E05

// Absolute episode numbers in this range belong to season 21.
constexpr int kSeason21First = 892;
constexpr int kSeason21Last = 1199;
constexpr int kJapanMaxDigits = 4;

constexpr bool is_s(char c) { return c == 'S' || c == 's'; }
constexpr bool is_e(char c) { return c == 'E' || c == 'e'; }

// One or two digits at p not followed by a third: their length (1 or 2) and
// value, or 0 when p holds no short number.
constexpr int short_number(const char *p, int *out) {
  if (!lvpm_is_digit(p[0])) return 0;
  if (!lvpm_is_digit(p[1])) {
    *out = p[0] - '0';
    return 1;
  }
  if (lvpm_is_digit(p[2])) return 0;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return 2;
}

constexpr int has_ci(const char *s, std::string_view w) {
  for (; *s; ++s) {
    if (lvpm_ci_prefix(s, w)) return 1;
  }
  return 0;
}

constexpr int rx_season(const char *s, int *out) {
  for (; *s; ++s) {
    if (is_s(s[0]) && short_number(s + 1, out)) return 1;
  }
  return 0;
}

constexpr int rx_episode_e(const char *s, int *out) {
  for (; *s; ++s) {
    if (is_e(s[0]) && short_number(s + 1, out)) return 1;
  }
  return 0;
}

// "Ep" only in exactly this case: "EP" and "ep" are left to rx_sep.
constexpr int rx_episode_ep(const char *s, int *out) {
  for (; *s; ++s) {
    if (s[0] == 'E' && s[1] == 'p' && short_number(s + 2, out)) return 1;
  }
  return 0;
}

constexpr int rx_full(const char *s, int *season, int *episode) {
  for (; *s; ++s) {
    if (!is_s(s[0]) || !lvpm_ci_prefix(s + 1, kEason)) continue;
    const char *p = s + 1 + kEason.size();
    int a = 0;
    int b = 0;
    const int na = short_number(p, &a);
    if (na == 0 || !lvpm_ci_prefix(p + na, kEpisode)) continue;
    if (short_number(p + na + kEpisode.size(), &b) == 0) continue;
    *season = a;
    *episode = b;
    return 1;
  }
  return 0;
}

// The x is lower case only; the scan starts inside longer digit runs too, so
// 1234x05 matches at the 3.
constexpr int rx_xstyle(const char *s, int *season, int *episode) {
  for (; *s; ++s) {
    int a = 0;
    int b = 0;
    const int na = short_number(s, &a);
    if (na == 0 || s[na] != 'x' || short_number(s + na + 1, &b) == 0) continue;
    *season = a;
    *episode = b;
    return 1;
  }
  return 0;
}

// A space, one to four digits, a space.
constexpr int rx_japan(const char *s, int *out) {
  for (; *s; ++s) {
    if (s[0] != ' ') continue;
    int n = 0;
    int v = 0;
    while (n <= kJapanMaxDigits && lvpm_is_digit(s[1 + n])) {
      v = v * 10 + (s[1 + n] - '0');
      ++n;
    }
    if (n == 0 || n > kJapanMaxDigits || s[1 + n] != ' ') continue;
    *out = v;
    return 1;
  }
  return 0;
}

constexpr int rx_sep(const char *s, int *season, int *episode) {
  for (; *s; ++s) {
    if (!is_s(s[0])) continue;
    int a = 0;
    int b = 0;
    const int na = short_number(s + 1, &a);
    if (na == 0 || !lvpm_ci_prefix(s + 1 + na, kEp)) continue;
    if (short_number(s + 1 + na + kEp.size(), &b) == 0) continue;
    *season = a;
    *episode = b;
    return 1;
  }
  return 0;
}

// The first "E<n>" of the name, else the first "Ep<n>".
constexpr int episode_candidate(const char *s, int *out) {
  return rx_episode_e(s, out) || rx_episode_ep(s, out);
}

constexpr int found(int s, int e, int *season, int *episode) {
  *season = s;
  *episode = e;
  return 1;
}

constexpr int recognise(const char *name, int *season, int *episode) {
  if (name == nullptr || name[0] == '\0') return 0;

  int s = 0;
  int e = 0;
  if (episode_candidate(name, &e) && rx_season(name, &s) && s > 0 && e > 0) {
    return found(s, e, season, episode);
  }
  if (rx_full(name, &s, &e) && s > 0 && e > 0) {
    return found(s, e, season, episode);
  }
  if (rx_xstyle(name, &s, &e) && s > 0 && e > 0) {
    return found(s, e, season, episode);
  }
  if (!has_ci(name, kSeason)) {
    if (rx_japan(name, &e) && e > 0) {
      const bool s21 = e >= kSeason21First && e <= kSeason21Last;
      return found(s21 ? 21 : 1, e, season, episode);
    }
    if (episode_candidate(name, &e) && e > 0) {
      return found(1, e, season, episode);
    }
  }
  if (rx_sep(name, &s, &e) && s > 0 && e > 0) {
    return found(s, e, season, episode);
  }
  return 0;
}

// A few rows checked while compiling; the tests hold the full tables.
constexpr bool gives(const char *name, int want_s, int want_e) {
  int s = -1;
  int e = -1;
  return recognise(name, &s, &e) == 1 && s == want_s && e == want_e;
}
static_assert(gives("Show.S01E02.mkv", 1, 2));
static_assert(gives("Show 1234x05.mkv", 34, 5));
static_assert(gives("Show 892 x.mkv", 21, 892));
static_assert(!gives("Show.E100.mkv", 1, 100));

}  // namespace

int lvpm_season_episode(const char *filename, int *season, int *episode) {
  return recognise(filename, season, episode);
}
