// Fuzz target: the download configuration and the magnet-link test. The
// parser refuses with its fixed messages and leaves a zeroed record, or
// yields a link of 1 to 3072 bytes and flags of 0 or 1; the magnet test
// agrees with a plain reading of its rule.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

bool all_of(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

bool hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

bool base32(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '2' && c <= '7');
}

// The rule as stated for hosts: "magnet:?", then the first "xt=urn:btih:"
// followed by 40 hexadecimal or 32 base-32 characters up to '&' or the end.
int magnet_rule(std::string_view l) {
  if (l.substr(0, 8) != "magnet:?") return 0;
  const std::size_t at = l.find("xt=urn:btih:");
  if (at == std::string_view::npos) return 0;
  std::string_view h = l.substr(at + 12);
  h = h.substr(0, h.find('&'));
  if (h.size() == 40) return all_of(h, hex) ? 1 : 0;
  if (h.size() == 32) return all_of(h, base32) ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string text(lvpm_fuzz::bytes(d, n));
  lvpm_dlcfg c{};
  char msg[kMsgSize] = {};
  const int rc = lvpm_dlcfg_parse(text.c_str(), &c, msg, sizeof msg);
  if (rc == TROV_OK) {
    LVPM_CHECK(c.link != nullptr, text);
    const std::size_t len = std::strlen(c.link);
    LVPM_CHECK(len >= 1 && len <= kMaxLink, text);
    LVPM_CHECK((c.full_season | c.keep_instant_only) <= 1 &&
                   c.full_season >= 0 && c.keep_instant_only >= 0,
               text);
    LVPM_CHECK(msg[0] == '\0', msg);
    LVPM_CHECK(lvpm_link_is_magnet(c.link) == magnet_rule(c.link), c.link);
  } else {
    LVPM_CHECK(rc == TROV_E_CONFIG, text);
    const std::string m = msg;
    LVPM_CHECK(m == "config is not a JSON object" || m == "Link is empty" ||
                   m == "Link longer than 3 KiB",
               m);
    LVPM_CHECK(c.link == nullptr && c.full_season == 0 && c.season == 0 &&
                   c.episode == 0 && c.keep_instant_only == 0,
               text);
  }
  lvpm_dlcfg_free(&c);
  LVPM_CHECK(lvpm_link_is_magnet(text.c_str()) == magnet_rule(text.c_str()),
             text);
  LVPM_CHECK(lvpm_is_magnet_link(text.c_str()) == magnet_rule(text.c_str()),
             text);
  return 0;
}
