// mpv_core.cpp: entry lineage, script options and M3U of the mpv plug-in.
#include "mpv_core.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "key_file.h"
#include "option_table.h"
#include "text.h"

namespace pz {
namespace {

// The latest entries whose loading is remembered: an entry's playlist is
// opened right after it loads.
constexpr std::size_t kMaxLoaded = 64;
// Playlists opened in one run of mpv that are remembered; the oldest go.
constexpr std::size_t kMaxRanges = 4096;
constexpr std::string_view kPrefix = "pz-";

using lvpm_tool::iprefix;
using lvpm_tool::OptionRow;

}  // namespace

void Lineage::loading(std::int64_t id, const std::string &address) {
  const std::optional<Target> t = parse_target(address);
  loaded_[id] = Loaded{t && t->kind != Target::kBad ? address_of(*t) : address,
                       false};
  // An entry's playlist is opened right after it loads: only the latest
  // few need remembering.
  while (loaded_.size() > kMaxLoaded) loaded_.erase(loaded_.begin());
}

void Lineage::made_playlist(std::int64_t id) {
  if (auto l = loaded_.find(id); l != loaded_.end()) l->second.ours = true;
}

void Lineage::expanded(std::int64_t id, std::int64_t first, int n) {
  if (n <= 0) return;
  const Origin parent = origin(id);
  const auto l = loaded_.find(id);
  Origin o;
  o.kind = Origin::kOther;
  if (l != loaded_.end() && l->second.ours) {
    o.kind = Origin::kOurs;
    o.folders = parent.folders;
    o.folders.push_back(l->second.address);
  } else if (l != loaded_.end() && parent.kind == Origin::kViewer &&
             (l->second.address.find("://") == std::string::npos ||
              iprefix(l->second.address, "file://"))) {
    o.kind = Origin::kViewer;  // a playlist file the viewer named
  }
  ranges_[first] = Range{first + n - 1, std::move(o)};
  while (ranges_.size() > kMaxRanges) {
    forgotten_upto_ = std::max(forgotten_upto_, ranges_.begin()->second.last);
    ranges_.erase(ranges_.begin());
  }
}

Lineage::Origin Lineage::origin(std::int64_t id) const {
  auto r = ranges_.upper_bound(id);
  if (r != ranges_.begin() && id <= std::prev(r)->second.last)
    return std::prev(r)->second.origin;
  // mpv numbers entries in the order it makes them: an id up to the last
  // one forgotten may have come from any playlist, and counts as foreign.
  // (The viewer's own entries made before then are refused too: failing
  // closed costs a reopen, failing open a transfer.)
  if (id <= forgotten_upto_) return Origin{Origin::kOther, {}};
  return {};
}

std::string parse_options(const std::map<std::string, std::string> &opts,
                          Options *out) {
  Options o;
  for (const auto &[key, value] : opts) {
    if (!key.starts_with(kPrefix)) continue;
    const std::string_view name = std::string_view(key).substr(kPrefix.size());
    if (name == "api-key" || name == "key" || name == "apikey")
      return std::string("the API key is never an option: put it in ") +
             lvpm_tool::kKeyEnv + " or in the file named by pz-api-key-file";
    const OptionRow *opt = lvpm_tool::find_option_spec(name);
    if (opt == nullptr || !lvpm_tool::read_by(*opt, lvpm_tool::kHostMpv))
      return "unknown option " + one_line(key) + "; the options are " +
             lvpm_tool::option_names(lvpm_tool::kHostMpv, kPrefix);
    if (std::string why = apply_option(*opt, key, value, &o); !why.empty())
      return why;
  }
  if (std::string why = pairing_refusal(o, kPrefix, ","); !why.empty())
    return why;
  *out = o;
  return "";
}

namespace {

constexpr std::string_view kStart = "#EXTM3U\n", kInfo = "#EXTINF:-1,";

// Titles are one line already when the resolver makes them; the check is
// kept for every other maker of entries, without a copy of each plain
// title (nearly all of them, a million in a large account).
void append_entry(const Entry &e, std::string *s) {
  *s += kInfo;
  if (lvpm_tool::plain_ascii(e.title))
    *s += e.title;
  else
    *s += one_line(e.title);
  *s += '\n';
  *s += e.url;
  *s += '\n';
}

}  // namespace

std::string m3u(const std::vector<Entry> &entries, std::string_view head) {
  // One block of the final size: a playlist of a million entries is about
  // 100 MB, and growing it by doubling copied it over and over.
  std::size_t size = head.size() + kStart.size();
  for (const Entry &e : entries)
    size += kInfo.size() + e.title.size() + e.url.size() + 2;
  std::string s;
  s.reserve(size);
  s += head;
  s += kStart;
  for (const Entry &e : entries) append_entry(e, &s);
  return s;
}

bool m3u_pieces(const std::vector<Entry> &entries, std::size_t chunk,
                const std::function<bool(std::string_view)> &put) {
  std::string s;
  // A piece ends after the entry that fills it; most entries are short.
  s.reserve(chunk + 4096);
  s += kStart;
  for (const Entry &e : entries) {
    append_entry(e, &s);
    if (s.size() >= chunk) {
      if (!put(s)) return false;
      s.clear();
    }
  }
  return s.empty() || put(s);
}

}  // namespace pz
