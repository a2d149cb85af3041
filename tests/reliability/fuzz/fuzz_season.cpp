// Fuzz target: season and episode recognition. A name is recognised with
// both numbers positive and in range, or not at all with both slots left as
// they were; the export agrees with the internal function.
#include <string>

#include "fuzz_support.h"
#include "lvpm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string name(lvpm_fuzz::bytes(d, n));
  int season = -7;
  int episode = -9;
  const int found = lvpm_season_episode(name.c_str(), &season, &episode);
  LVPM_CHECK(found == 0 || found == 1, name);
  if (found == 1) {
    LVPM_CHECK(season > 0 && season <= 99, name);
    LVPM_CHECK(episode > 0 && episode <= 9999, name);
  } else {
    LVPM_CHECK(season == -7 && episode == -9, name);
  }
  int s2 = -7;
  int e2 = -9;
  LVPM_CHECK(lvpm_parse_season_episode(name.c_str(), &s2, &e2) == found, name);
  LVPM_CHECK(s2 == season && e2 == episode, name);
  LVPM_CHECK(lvpm_parse_season_episode(name.c_str(), nullptr, nullptr) == found,
             name);
  return 0;
}
