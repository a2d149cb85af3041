// Fuzz target: the settings document. Every input is accepted or refused
// with one of the fixed messages; accepted values are trimmed and non-empty;
// asking for credentials changes only whether a missing key is refused.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

bool trimmed(const char *s) {
  if (s == nullptr) return true;
  const std::size_t n = std::strlen(s);
  const auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  return n > 0 && !ws(s[0]) && !ws(s[n - 1]);
}

// The start of the RuntimeType message, where a key that repeats some of
// its words has starred them.
bool runtime_type_message(const std::string &m) {
  constexpr std::string_view head = "RuntimeType is \"";
  if (m.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i)
    if (m[i] != head[i] && m[i] != '*') return false;
  return true;
}

// A long RuntimeType makes its message fill the buffer, cut before the end,
// and the cut drops any leading part of the key it left there: such a
// message ends anywhere up to kMsgSize - 1 bytes.
bool known_message(const std::string &m) {
  return m == "settings are not a JSON object" || m == "APIKey is empty" ||
         m == "settings are larger than 1 MiB" || runtime_type_message(m);
}

std::string text_or_null(const char *s) { return s ? s : "(null)"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string text(lvpm_fuzz::bytes(d, n));
  lvpm_cfg open{};
  lvpm_cfg strict{};
  char m0[kMsgSize] = {};
  char m1[kMsgSize] = {};
  const int r0 = lvpm_cfg_parse(text.c_str(), 0, &open, m0, sizeof m0);
  const int r1 = lvpm_cfg_parse(text.c_str(), 1, &strict, m1, sizeof m1);
  for (int rc : {r0, r1}) LVPM_CHECK(rc == TROV_OK || rc == TROV_E_CONFIG, text);
  if (r0 != TROV_OK) {
    LVPM_CHECK(open.apikey == nullptr && open.agent == nullptr &&
                   open.id == nullptr,
               text);
    LVPM_CHECK(known_message(m0), m0);
    LVPM_CHECK(r1 == r0 && std::strcmp(m0, m1) == 0, m1);
  } else {
    LVPM_CHECK(m0[0] == '\0', m0);
    LVPM_CHECK(trimmed(open.apikey) && trimmed(open.agent) && trimmed(open.id),
               text);
    if (open.apikey == nullptr) {
      LVPM_CHECK(r1 == TROV_E_CONFIG &&
                     std::string(m1) == "APIKey is empty",
                 m1);
      LVPM_CHECK(strict.apikey == nullptr && strict.agent == nullptr &&
                     strict.id == nullptr,
                 text);
    } else {
      LVPM_CHECK(r1 == TROV_OK, m1);
      LVPM_CHECK(std::strcmp(open.apikey, strict.apikey) == 0,
                 text_or_null(strict.apikey));
    }
  }
  lvpm_cfg_free(&open);
  lvpm_cfg_free(&strict);
  LVPM_CHECK(open.apikey == nullptr && open.agent == nullptr && open.id == nullptr,
             "free leaves the record empty");
  return 0;
}
