// Fuzz target: credential redaction. lvpm_redact_into agrees with a plain
// reading of its rule at every output size, and lvpm_scrub leaves no whole
// occurrence of the key, changing nothing but the bytes it stars out.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
    return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return false;
  return true;
}

// The redaction rule, written out step by step.
std::string rule(std::string_view u) {
  std::string out;
  std::size_t i = 0;
  const std::size_t sep = u.find("://");
  if (sep != std::string_view::npos && scheme(u.substr(0, sep))) {
    const std::size_t start = sep + 3;
    std::size_t end = u.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = u.size();
    out.append(u.substr(0, start));
    const std::size_t at = u.substr(start, end - start).rfind('@');
    i = at == std::string_view::npos ? start : start + at + 1;
  }
  while (i < u.size()) {
    std::size_t j = u.find_first_of("?&", i);
    if (j == std::string_view::npos) j = u.size();
    out.append(u.substr(i, j - i));
    i = j;
    if (i == u.size()) break;
    out += u[i++];
    std::string_view rest = u.substr(i);
    bool key = rest.size() >= 7;
    for (std::size_t q = 0; key && q < 7; ++q)
      key = lower(rest[q]) == "apikey="[q];
    if (key) {
      out += "apikey=***";
      i = std::min(u.find_first_of("&#", i), u.size());
    }
  }
  return out;
}

void redaction(const std::string &url) {
  const std::string want = rule(url);
  for (std::size_t n : {std::size_t{1}, std::size_t{8}, std::size_t{512},
                        kRedactSize, std::size_t{1} << 16}) {
    std::string out(n, '\x7f');
    lvpm_redact_into(url.c_str(), out.data(), n);
    const std::string got(out.c_str());
    LVPM_CHECK(got == want.substr(0, n - 1), url + "\n  gives " + got);
  }
  LVPM_CHECK(std::string(lvpm_redact(url.c_str())) ==
                 want.substr(0, kRedactSize - 1),
             url);
}

void scrubbing(const std::string &key, const std::string &text) {
  std::string s = text;
  lvpm_scrub(s.data(), key.c_str());
  LVPM_CHECK(s.size() == text.size() && std::strlen(s.c_str()) ==
                                            std::strlen(text.c_str()),
             text);
  for (std::size_t i = 0; i < s.size(); ++i)
    LVPM_CHECK(s[i] == text[i] || s[i] == '*', text);
  const std::string_view k(key.c_str());
  // A key holding '*' can be re-formed by the stars themselves.
  if (k.size() >= 4 && k.find('*') == std::string_view::npos)
    LVPM_CHECK(std::string_view(s.c_str()).find(k) == std::string_view::npos,
               key + "\n  in " + s);
  if (k.size() < 4) LVPM_CHECK(s == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string in(lvpm_fuzz::bytes(d, n));
  redaction(std::string(in.c_str()));
  // key, a line feed, then the text to scrub.
  const std::size_t lf = in.find('\n');
  if (lf != std::string::npos)
    scrubbing(in.substr(0, lf), std::string(in.c_str() + lf + 1));
  return 0;
}
