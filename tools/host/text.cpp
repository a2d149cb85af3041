// text.cpp: texts made safe to show.
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarnel-io.h"

namespace lvpm_tool {
namespace {

// Whether s holds k at `at`. In a percent-encoded k the two digits after
// each '%' match in either case, as "%2b" and "%2B" name the same byte.
bool secret_at(std::string_view s, std::size_t at, std::string_view k,
               bool encoded) {
  if (s.size() - at < k.size()) return false;
  for (std::size_t j = 0; j < k.size(); ++j) {
    const bool digit = encoded && ((j >= 1 && k[j - 1] == '%') ||
                                   (j >= 2 && k[j - 2] == '%'));
    const unsigned char a = s[at + j], b = k[j];
    if (digit ? std::tolower(a) != std::tolower(b) : a != b) return false;
  }
  return true;
}

}  // namespace

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool iprefix(std::string_view s, std::string_view pre) {
  return s.size() >= pre.size() && iequal(s.substr(0, pre.size()), pre);
}

std::size_t utf8_at(std::string_view s, unsigned *cp) {
  if (s.empty()) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    *cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    *cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = s[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  return len;
}

bool steers_terminal(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool plain_ascii(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::size_t i = 0;
  // Eight bytes at a time: a byte at or above 0x80, below 0x20 or equal to
  // 0x7F sets its high bit in `bad`.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t del = w ^ (0x7F * kOnes);
    const std::uint64_t bad =
        w | ((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del);
    if ((bad & kHigh) != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (s[i] < 0x20 || s[i] >= 0x7F) return false;
  return true;
}

std::string printable(std::string_view s, char with) {
  std::string out;
  printable_into(s, &out, with);
  return out;
}

void printable_into(std::string_view s, std::string *to, char with) {
  std::string &out = *to;
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII goes over a run at a time.
    std::size_t j = i;
    while (j < s.size() && s[j] >= 0x20 && s[j] < 0x7F) ++j;
    if (j != i) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    unsigned cp = 0;
    const std::size_t len = utf8_at(s.substr(i), &cp);
    if (len == 0 || steers_terminal(cp)) {
      out += with;
      i += len == 0 ? 1 : len;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
}

void Secrets::add(const std::string &s) {
  if (s.size() < 4) return;
  for (const Secret &k : list_)
    if (!k.encoded && k.text == s) return;
  list_.push_back({s, false});
  char *enc = quarnel_percent_encode(s.c_str());
  if (enc != nullptr) {
    if (s != enc) list_.push_back({enc, true});
    std::free(enc);
  }
}

std::size_t Secrets::longest() const {
  std::size_t n = 0;
  for (const Secret &k : list_) n = std::max(n, k.text.size());
  return n;
}

std::string Secrets::scrub(std::string s) const {
  for (const Secret &k : list_)
    // A secret's first byte is never an escape digit: it matches as it is.
    for (std::size_t at = s.find(k.text[0]); at != std::string::npos;
         at = s.find(k.text[0], at)) {
      if (!secret_at(s, at, k.text, k.encoded)) {
        ++at;
        continue;
      }
      std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(at), k.text.size(), '*');
      at += k.text.size();
    }
  return s;
}

}  // namespace lvpm_tool
