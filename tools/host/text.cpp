// text.cpp: texts made safe to show.
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "quarnel-io.h"

namespace lvpm_tool {
namespace {

struct Range {
  unsigned lo, hi;
};

// What steers_terminal() refuses, in ascending order: the controls, the
// bidirectional and invisible characters, and every code point of Unicode
// 15.1's general category Cf, plus the whole tag block.
constexpr Range kHidden[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F},
};

constexpr bool hidden(unsigned cp) {
  std::size_t lo = 0, hi = std::size(kHidden);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (cp > kHidden[mid].hi)
      lo = mid + 1;
    else if (cp < kHidden[mid].lo)
      hi = mid;
    else
      return true;
  }
  return false;
}

constexpr bool ascending() {
  for (std::size_t i = 0; i < std::size(kHidden); ++i)
    if (kHidden[i].lo > kHidden[i].hi ||
        (i > 0 && kHidden[i].lo <= kHidden[i - 1].hi))
      return false;
  return true;
}
static_assert(ascending(), "kHidden must be sorted and must not overlap");
static_assert(hidden(0x1B) && hidden(0x9B) && hidden(0x200E) &&
              hidden(0x2029) && hidden(0x202E) && hidden(0xFEFF) &&
              hidden(0xE0041));
static_assert(!hidden(' ') && !hidden(0xE9) && !hidden(0x2030) &&
              !hidden(0x4E2D) && !hidden(0x1F600));

// The length of the escape sequence at the start of s, 0 when there is
// none: ESC, its intermediate bytes and a final byte ("ESC ( B"), or a CSI
// with its parameters, intermediates and final byte, which may also start
// with what a filter made of ESC ('?' or a space).
std::size_t escape_at(std::string_view s) {
  if (s.size() < 2) return 0;
  const bool esc = s[0] == '\x1b';
  auto within = [&s](std::size_t i, char lo, char hi) {
    return i < s.size() && s[i] >= lo && s[i] <= hi;
  };
  std::size_t i = 1;
  if (s[1] != '[') {
    if (!esc) return 0;
    while (within(i, 0x20, 0x2F)) ++i;
    return within(i, 0x30, 0x7E) ? i + 1 : 0;
  }
  if (!esc && s[0] != '?' && s[0] != ' ') return 0;
  for (++i; within(i, 0x30, 0x3F);) ++i;
  while (within(i, 0x20, 0x2F)) ++i;
  return within(i, 0x40, 0x7E) ? i + 1 : 0;
}

// The length of one piece of noise at the start of s: an escape sequence,
// a character that steers the terminal, or a '?' or space a filter left.
std::size_t noise_at(std::string_view s) {
  if (const std::size_t e = escape_at(s); e != 0) return e;
  unsigned cp = 0;
  const std::size_t len = utf8_at(s, &cp);
  if (len == 0) return s.empty() ? 0 : 1;  // a stray byte shows as '?'
  return steers_terminal(cp) || cp == ' ' || cp == '?' ? len : 0;
}

constexpr std::size_t kMaxGap = 32;  // bytes of noise between two key bytes
// The shortest run of a key's consecutive bytes that is starred alone.
constexpr std::size_t kRun = 8;

// The end of k in s from `at`, in any letter case and with noise between
// its bytes; 0 when k does not start there.
std::size_t secret_end(std::string_view s, std::size_t at, std::string_view k) {
  std::size_t i = at;
  for (std::size_t j = 0; j < k.size(); ++j) {
    if (i < s.size() && ascii_lower(s[i]) == ascii_lower(k[j])) {
      ++i;
      continue;
    }
    if (j == 0) return 0;
    std::size_t gap = 0;
    while (i + gap < s.size() && gap <= kMaxGap &&
           ascii_lower(s[i + gap]) != ascii_lower(k[j])) {
      const std::size_t n = noise_at(s.substr(i + gap));
      if (n == 0) return 0;
      gap += n;
    }
    if (gap > kMaxGap || i + gap >= s.size()) return 0;
    i += gap + 1;
  }
  return i;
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

bool steers_terminal(unsigned cp) { return hidden(cp); }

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

std::string json_for_terminal(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  auto escape = [&out](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(u >> shift) & 0xF];
  };
  for (std::size_t i = 0; i < json.size();) {
    unsigned cp = 0;
    const std::size_t len = utf8_at(json.substr(i), &cp);
    if (len == 0) {
      escape(0xFFFD);
      ++i;
      continue;
    }
    // Below U+0020 only the blanks between JSON tokens can occur here.
    if (!steers_terminal(cp) || cp == '\t' || cp == '\n' || cp == '\r') {
      out.append(json, i, len);
    } else if (cp > 0xFFFF) {
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      escape(cp);
    }
    i += len;
  }
  return out;
}

namespace {

std::string every_byte_escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * s.size());
  for (const unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Without padding: the key may stand inside a longer encoded text.
std::string base64(std::string_view s) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16 |
                       static_cast<unsigned char>(s[i + 1]) << 8 |
                       static_cast<unsigned char>(s[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // The last one or two bytes give only the characters they fill whole.
  if (i < s.size()) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    if (i + 1 < s.size()) out += kAlphabet[(v >> 12) & 63];
  }
  return out;
}

// The kRun bytes at p, letters folded to lower case, as one word.
std::uint64_t folded_window(const char *p) {
  static_assert(kRun == 8, "a window is one 64-bit word");
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < kRun; ++i)
    w = w << 8 | static_cast<unsigned char>(ascii_lower(p[i]));
  return w;
}

// Stars each run of kRun or more consecutive bytes of key in t[from, to),
// in any letter case: half a key is as good as a whole one to whoever
// guesses the rest. Only the places that hold a run's first byte are looked
// at, so a stretch costs about one memchr a run.
void star_runs_in(std::string &t, std::string_view key, std::size_t from,
                  std::size_t to) {
  const auto same = [](char a, char b) {
    return ascii_lower(a) == ascii_lower(b);
  };
  const std::string_view stretch(t.data(), to);
  for (std::size_t j = 0; j + kRun <= key.size(); ++j) {
    const char lo = ascii_lower(key[j]);
    const char up = lo >= 'a' && lo <= 'z' ? char(lo - 'a' + 'A') : lo;
    const char firsts[2] = {lo, up};
    for (int f = 0; f < (up != lo ? 2 : 1); ++f) {
      const char first = firsts[f];
      for (std::size_t at = stretch.find(first, from);
           at != std::string_view::npos && at + kRun <= to;
           at = stretch.find(first, at + 1)) {
        std::size_t len = 0;
        while (at + len < to && j + len < key.size() &&
               same(t[at + len], key[j + len]))
          ++len;
        if (len < kRun) continue;
        std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), len, '*');
        at += len - 1;
      }
    }
  }
}

}  // namespace

void Secrets::Bytes::add(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(ascii_lower(c));
    bits[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
}

bool Secrets::Bytes::holds(const Bytes &b) const {
  for (int i = 0; i < 4; ++i)
    if ((bits[i] & b.bits[i]) != b.bits[i]) return false;
  return true;
}

// A run is made of a key's bytes only, so it lies inside a stretch of the
// kept texts' bytes at least kRun long; the text is cut into those
// stretches in one pass and only they are searched. Searching the whole of
// a large text once for each of a key's bytes, which recur every few bytes
// in any listing, took seconds for a listing of a million files.
void Secrets::star_runs(std::string *s) const {
  std::string &t = *s;
  const std::size_t n = t.size();
  std::size_t len = 0;  // of the stretch ending before i
  for (std::size_t i = 0; i < n; ++i) {
    // Without a branch on each byte: most bytes of a listing belong to
    // some key, and most stretches end short of kRun.
    len = in_runs_[static_cast<unsigned char>(t[i])] != 0 ? len + 1 : 0;
    if (len != kRun) continue;
    const std::size_t from = i + 1 - kRun;
    std::size_t to = i + 1;
    while (to < n && in_runs_[static_cast<unsigned char>(t[to])]) ++to;
    // A run starts with kRun bytes equal to some window of a key: most
    // stretches (an id's digits, a name) hold none and are passed over.
    bool window = false;
    for (std::size_t at = from; !window && at + kRun <= to; ++at)
      window = std::binary_search(windows_.begin(), windows_.end(),
                                  folded_window(t.data() + at));
    if (window)
      for (const std::string &k : runs_) star_runs_in(t, k, from, to);
    i = to;  // not a kept byte, or the end
    len = 0;
  }
}

void Secrets::need(std::string_view s) {
  Bytes b;
  b.add(s);
  needs_.push_back(b);
}

void Secrets::add(const std::string &s) {
  if (s.size() < 4) return;
  auto keep = [this](std::string t) {
    for (const std::string &k : list_)
      if (k.size() == t.size() && secret_end(k, 0, t) == k.size()) return;
    need(t);
    list_.push_back(std::move(t));
  };
  keep(s);
  // Percent-encoded, as it travels in a query or a form; its escape digits
  // match in either case like every other letter.
  char *enc = quarnel_percent_encode(s.c_str());
  if (enc != nullptr) {
    keep(enc);
    std::free(enc);
  }
  // Every byte escaped, as some servers echo a query back, and in base64,
  // as it travels in a header.
  keep(every_byte_escaped(s));
  keep(base64(s));
  if (s.size() > kRun) {
    runs_.push_back(s);
    for (const char c : s) {
      const char lo = ascii_lower(c);
      in_runs_[static_cast<unsigned char>(lo)] = 1;
      if (lo >= 'a' && lo <= 'z')
        in_runs_[static_cast<unsigned char>(lo - 'a' + 'A')] = 1;
    }
    for (std::size_t j = 0; j + kRun <= s.size(); ++j) {
      const std::uint64_t w = folded_window(s.data() + j);
      windows_.insert(std::upper_bound(windows_.begin(), windows_.end(), w), w);
      need(std::string_view(s).substr(j, kRun));
    }
  }
}

std::size_t Secrets::longest_span() const {
  std::size_t n = 0;
  for (const std::string &k : list_)
    n = std::max(n, k.size() + (k.size() - 1) * kMaxGap);
  return n;
}

std::string Secrets::scrub(std::string s) const {
  // Every match, whole or a run, has each of its bytes somewhere in s, in
  // some letter case. A long text holds nearly every byte; only short ones
  // (names, lines) are worth the look.
  constexpr std::size_t kLooked = 4096;
  if (s.size() <= kLooked) {
    Bytes held;
    held.add(s);
    bool may_hold = false;
    for (const Bytes &b : needs_) may_hold = may_hold || held.holds(b);
    if (!may_hold) return s;
  }
  s = scrub_whole(std::move(s));
  if (!runs_.empty()) star_runs(&s);
  return s;
}

std::string Secrets::scrub_whole(std::string s) const {
  constexpr std::size_t npos = std::string::npos;
  for (const std::string &k : list_) {
    // A key's first byte stands as it is, in either case, so only the
    // places that hold it are looked at: one cursor for each case.
    const char lo = ascii_lower(k[0]);
    const char up = lo >= 'a' && lo <= 'z' ? char(lo - 'a' + 'A') : lo;
    auto from = [&s](char c, std::size_t at) { return s.find(c, at); };
    std::size_t next_lo = from(lo, 0), next_up = up != lo ? from(up, 0) : npos;
    for (std::size_t at = std::min(next_lo, next_up); at != npos;
         at = std::min(next_lo, next_up)) {
      const std::size_t end = secret_end(s, at, k);
      if (end == 0) {
        if (next_lo == at) next_lo = from(lo, at + 1);
        if (next_up == at) next_up = from(up, at + 1);
        continue;
      }
      s.replace(at, end - at, std::string(k.size(), '*'));
      at += k.size();
      next_lo = from(lo, at);
      next_up = up != lo ? from(up, at) : npos;
    }
  }
  return s;
}

}  // namespace lvpm_tool
