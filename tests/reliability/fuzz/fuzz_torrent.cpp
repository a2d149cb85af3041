// Fuzz target: torrent sniffing and the completeness check. The sniff agrees
// with a plain reading of its key-search rule; the completeness check agrees
// with an independent bencode reader, names a slice of its input, and never
// accepts a proper prefix or an extension of a whole dictionary.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "lvpm_internal.h"

namespace {

int sniff_rule(std::string_view b) {
  if (b.size() < 16 || b[0] != 'd') return 0;
  const auto has = [&](std::string_view w) {
    return b.find(w) != std::string_view::npos;
  };
  // Keys only count where the scan can reach them: a key search over the
  // whole text, the last six bytes included.
  const bool info = has("4:info");
  return info && (has("8:announce") || (has("6:length") && has("4:path")))
             ? 1
             : 0;
}

// A recursive bencode reader: integers i[-]digits e, byte strings
// digits:bytes, lists and dictionaries with byte-string keys; at most 64
// containers deep.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  bool str(std::string_view *out) {
    std::size_t len = 0;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (len > (s.size() + 1) / 10 + 1) return false;  // longer than input
      len = len * 10 + static_cast<std::size_t>(s[i] - '0');
      ++i;
    }
    if (i == from || i >= s.size() || s[i] != ':') return false;
    ++i;
    if (len > s.size() - i) return false;
    *out = s.substr(i, len);
    i += len;
    return true;
  }

  bool val(int depth) {
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == 'i') {
      ++i;
      if (i < s.size() && s[i] == '-') ++i;
      const std::size_t from = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == from || i >= s.size() || s[i] != 'e') return false;
      ++i;
      return true;
    }
    if (c >= '0' && c <= '9') {
      std::string_view x;
      return str(&x);
    }
    if ((c != 'l' && c != 'd') || depth >= 64) return false;
    ++i;
    while (i < s.size() && s[i] != 'e') {
      std::string_view k;
      if (c == 'd' && !str(&k)) return false;
      if (!val(depth + 1)) return false;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  }
};

int whole_rule(std::string_view b) {
  if (b.empty() || b[0] != 'd') return 0;
  Reader r{b};
  return r.val(0) && r.i == b.size() ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string b(lvpm_fuzz::bytes(d, n));
  const auto *u = reinterpret_cast<const unsigned char *>(b.data());
  const int sniffed = lvpm_sniff_torrent(u, b.size());
  LVPM_CHECK(sniffed == sniff_rule(b), b);
  LVPM_CHECK(lvpm_is_torrent_file(b.data(), b.size()) == sniffed, b);

  std::string_view name{"unset"};
  const int whole = lvpm_torrent_whole(b.data(), b.size(), &name);
  LVPM_CHECK(whole == whole_rule(b), b);
  if (whole == 1) {
    LVPM_CHECK(name.empty() || (name.data() >= b.data() &&
                                name.data() + name.size() <= b.data() + b.size()),
               b);
    LVPM_CHECK(lvpm_torrent_whole(b.data(), b.size() - 1, nullptr) == 0, b);
    const std::string longer = b + "e";
    LVPM_CHECK(lvpm_torrent_whole(longer.data(), longer.size(), nullptr) == 0,
               b);
  } else {
    LVPM_CHECK(name.empty(), b);
  }
  return 0;
}
