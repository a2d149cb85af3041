// pz_core.cpp: address forms and playlists of the resolver.
#include "pz_core.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_map>

#include "quarnel-io.h"
#include "option_table.h"
#include "text.h"
#include "web_url.h"

namespace pz {
namespace {

constexpr std::string_view kScheme = "pz://";
constexpr std::string_view kAdd = "add/";
constexpr std::string_view kMagnet = "magnet:?";
constexpr std::size_t kMaxUrl = QUARNEL_URL_MAX;  // the plug-in's ceiling
constexpr std::size_t kMaxId = 128;
constexpr std::array<std::string_view, 4> kSubExts = {".srt", ".ass", ".ssa",
                                                      ".vtt"};
// What becomes a playlist entry besides folders: video, then audio.
constexpr std::array<std::string_view, 21> kVideoExts = {
    ".mkv", ".mp4",  ".m4v",  ".avi",  ".mov", ".wmv", ".webm",
    ".mpg", ".mpeg", ".ts",   ".m2ts", ".mts", ".flv", ".ogv",
    ".3gp", ".vob",  ".divx", ".rmvb", ".asf", ".mxf", ".y4m"};
constexpr std::array<std::string_view, 14> kAudioExts = {
    ".mp3", ".flac", ".m4a", ".aac", ".ogg", ".oga",  ".opus",
    ".wav", ".wma",  ".mka", ".ape", ".wv",  ".aiff", ".dsf"};
// Parts of a subtitle's name that say what kind of track it is, not its
// language ("Show.en.forced.srt").
constexpr std::array<std::string_view, 5> kTrackFlags = {"forced", "sdh", "cc",
                                                         "hi", "default"};
// Folders in which releases keep their subtitles.
constexpr std::array<std::string_view, 3> kSubtitleFolders = {
    "subs", "subtitles", "sub"};

using lvpm_tool::ascii_lower;
using lvpm_tool::iequal;
using lvpm_tool::iprefix;

bool plain_text(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names compared the way a person reads them: letters without case, runs
// of digits by their value ("Part 9" before "Part 10"). 0 on a tie.
int natural_compare(std::string_view a, std::string_view b) {
  // Bytes the two share from the start compare equal either way, but for a
  // run of digits the first difference falls in, which is read whole: names
  // in one folder mostly differ only near their ends.
  std::size_t same = 0;
  const std::size_t shorter = std::min(a.size(), b.size());
  while (same < shorter && a[same] == b[same]) ++same;
  while (same > 0 && is_digit(a[same - 1])) --same;
  std::size_t i = same, j = same;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && a[ie] == '0') ++ie;
      while (je < b.size() && b[je] == '0') ++je;
      std::size_t in = ie, jn = je;
      while (in < a.size() && is_digit(a[in])) ++in;
      while (jn < b.size() && is_digit(b[jn])) ++jn;
      if (in - ie != jn - je) return in - ie < jn - je ? -1 : 1;
      if (int c = a.substr(ie, in - ie).compare(b.substr(je, jn - je)); c != 0)
        return c < 0 ? -1 : 1;
      i = in;
      j = jn;
      continue;
    }
    const char x = ascii_lower(a[i]), y = ascii_lower(b[j]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string_view strip_ext(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

// Case is folded the way iequal compares: ASCII letters only.
std::string lower_key(std::string_view s) {
  std::string k(s);
  for (char &c : k) c = ascii_lower(c);
  return k;
}

// A language part of a subtitle's name: up to 16 letters, digits, '-' or
// '_' ("fr", "pt-BR").
bool language_part(std::string_view lang) {
  if (lang.empty() || lang.size() > 16) return false;
  for (char c : lang)
    if (!(is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') ||
          c == '-' || c == '_'))
      return false;
  return true;
}

// The base names of the videos a subtitle file may belong to, folded: its
// own stem, and the stem without a language part after its last dot.
std::vector<std::string> subtitle_keys(std::string_view subtitle) {
  const std::string_view stem = strip_ext(subtitle);
  std::vector<std::string> keys{lower_key(stem)};
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string_view::npos && language_part(stem.substr(dot + 1)))
    keys.push_back(lower_key(stem.substr(0, dot)));
  return keys;
}

template <std::size_t N>
bool has_ext(std::string_view name,
             const std::array<std::string_view, N> &exts) {
  for (std::string_view ext : exts)
    if (name.size() > ext.size() &&
        iequal(name.substr(name.size() - ext.size()), ext))
      return true;
  return false;
}

// The folder part of a name from the flat listing of files ("Show/a.mkv");
// "" for names without one.
std::string_view dir_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : name.substr(0, slash);
}

std::string_view base_of(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool is_letters(std::string_view s) {
  for (char c : s)
    if (!(ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z')) return false;
  return true;
}

// A language tag as release names write them: "fr", "eng", "pt-BR".
bool language_tag(std::string_view t) {
  const std::size_t dash = t.find('-');
  const std::string_view main = t.substr(0, dash);
  if (main.size() < 2 || main.size() > 3 || !is_letters(main)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view region = t.substr(dash + 1);
  return region.size() >= 2 && region.size() <= 4 && language_part(region) &&
         region.find('-') == std::string_view::npos;
}

// Sorts entries (with their keys, by index) the way build_playlist
// describes. Folders are ranked once and the entries sorted as indices,
// then moved to their places in one pass: a million entries compared
// folder name against folder name, and moved whole at each step of the
// sort into a second vector, took two seconds and held the playlist twice.
template <typename Key>
void put_in_order(std::vector<Entry> *entries, const std::vector<Key> &keys) {
  std::vector<Entry> &es = *entries;
  std::unordered_map<std::string_view, std::uint32_t> rank_of;
  std::vector<std::string_view> dirs;
  for (const Key &k : keys)
    if (rank_of.emplace(k.dir, 0).second) dirs.push_back(k.dir);
  std::sort(dirs.begin(), dirs.end(), [](std::string_view a, std::string_view b) {
    if (int c = natural_compare(a, b); c != 0) return c < 0;
    return a < b;
  });
  for (std::size_t i = 0; i < dirs.size(); ++i)
    rank_of[dirs[i]] = static_cast<std::uint32_t>(i);
  std::vector<std::uint32_t> rank(es.size());
  for (std::size_t i = 0; i < es.size(); ++i) rank[i] = rank_of[keys[i].dir];
  // order[j]: the entry that goes to place j. The folder decides first, so
  // the entries are placed folder by folder (stably, in one counting pass)
  // and only each folder's few are sorted by the comparison below: one sort
  // of a million indices jumped between entries all over memory and took
  // half a second.
  std::vector<std::uint32_t> starts(dirs.size() + 1, 0);
  for (const std::uint32_t r : rank) ++starts[r + 1];
  for (std::size_t d = 0; d < dirs.size(); ++d) starts[d + 1] += starts[d];
  std::vector<std::uint32_t> order(es.size());
  {
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < es.size(); ++i)
      order[next[rank[i]]++] = static_cast<std::uint32_t>(i);
  }
  const auto before = [&](std::uint32_t i, std::uint32_t j) {
    const Entry &a = es[i], &b = es[j];
    if (a.episode != b.episode) return a.episode;
    if (a.episode &&
        std::tie(a.season, a.number) != std::tie(b.season, b.number))
      return std::tie(a.season, a.number) < std::tie(b.season, b.number);
    const std::string_view an = keys[i].name, bn = keys[j].name;
    if (int c = natural_compare(an, bn); c != 0) return c < 0;
    return an < bn;
  };
  for (std::size_t d = 0; d < dirs.size(); ++d)
    std::stable_sort(order.begin() + starts[d], order.begin() + starts[d + 1],
                     before);
  // Each cycle of the permutation is followed once; a place done points
  // at itself.
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    Entry held = std::move(es[i]);
    std::size_t j = i;
    for (;;) {
      const std::size_t k = order[j];
      order[j] = static_cast<std::uint32_t>(j);
      if (k == i) {
        es[j] = std::move(held);
        break;
      }
      es[j] = std::move(es[k]);
      j = k;
    }
  }
}

// Where Options keeps each option of the table a player reads; for a
// season or an episode, flag says that it was given.
struct OptionMember {
  std::string_view name;
  std::string Options::*text = nullptr;
  bool Options::*flag = nullptr;
  double Options::*seconds = nullptr;
  std::size_t Options::*mib = nullptr;
  int Options::*whole = nullptr;
};

const OptionMember kOptionMembers[] = {
    {"plugin", &Options::plugin},
    {"api-key-file", &Options::key_file},
    {"api-key", &Options::api_key},
    {"api-root", &Options::api_root},
    {"cacert", &Options::cacert},
    {"timeout", nullptr, nullptr, &Options::timeout_s},
    {"max-answer", nullptr, nullptr, nullptr, &Options::max_answer_mib},
    {"season", nullptr, &Options::has_season, nullptr, nullptr,
     &Options::season},
    {"episode", nullptr, &Options::has_episode, nullptr, nullptr,
     &Options::episode},
    {"wait", nullptr, nullptr, nullptr, nullptr, &Options::wait_minutes},
    {"allow-writes", nullptr, &Options::allow_writes},
    {"keep-instant-only", nullptr, &Options::keep_instant_only},
};

const OptionMember *member_of(std::string_view name) {
  for (const OptionMember &m : kOptionMembers)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

bool is_item_id(std::string_view id) {
  if (id.size() < 2 || id.size() > kMaxId || (id[0] != 'f' && id[0] != 't'))
    return false;
  for (char c : id.substr(1))
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          c == '-' || c == '_'))
      return false;
  return true;
}

bool adds_transfer(const Target &t) {
  return t.kind == Target::kAdd || t.kind == Target::kMagnet;
}

std::string write_refusal(const Target &t, bool viewers_own,
                          std::string_view instead) {
  if (!adds_transfer(t) || viewers_own) return "";
  return "not opened: " + one_line(address_of(t).substr(0, 200)) +
         " would add a transfer, and it cannot be shown to come from you (an "
         "entry of a playlist never adds one); " + std::string(instead);
}

std::vector<Track> attached_tracks(const std::vector<Track> &tracks) {
  if (tracks.size() <= kMaxTracks) return tracks;
  std::vector<bool> keep(tracks.size(), false);
  std::size_t kept = 0;
  for (const bool with_language : {true, false})
    for (std::size_t i = 0; i < tracks.size() && kept < kMaxTracks; ++i)
      if (!keep[i] && tracks[i].lang.empty() != with_language) {
        keep[i] = true;
        ++kept;
      }
  std::vector<Track> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (keep[i]) out.push_back(tracks[i]);
  return out;
}

bool is_http_url(std::string_view url) {
  return url.size() <= kMaxUrl && lvpm_tool::is_web_url(url);
}

std::string address_of(const Target &t) {
  switch (t.kind) {
    case Target::kRoot: return std::string(kScheme);
    case Target::kFiles: return std::string(kScheme) + "files";
    case Target::kTransfers: return std::string(kScheme) + "transfers";
    case Target::kItem: return std::string(kScheme) + t.arg;
    case Target::kAdd: return std::string(kScheme) + std::string(kAdd) + t.arg;
    case Target::kMagnet: return t.arg;
    case Target::kBad: break;
  }
  return "";
}

std::optional<Target> parse_target(std::string_view url) {
  if (iprefix(url, kMagnet)) {
    if (url.size() > kMaxUrl || !plain_text(url)) return Target{};
    return Target{Target::kMagnet, std::string(url)};
  }
  if (!iprefix(url, kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest == "/") return Target{Target::kRoot, ""};
  if (rest == "files" || rest == "files/") return Target{Target::kFiles, ""};
  if (rest == "transfers" || rest == "transfers/")
    return Target{Target::kTransfers, ""};
  if (iprefix(rest, kAdd)) {
    const std::string_view link = rest.substr(kAdd.size());
    if (is_http_url(link) ||
        (iprefix(link, kMagnet) && link.size() <= kMaxUrl && plain_text(link)))
      return Target{Target::kAdd, std::string(link)};
    return Target{};
  }
  if (is_item_id(rest)) return Target{Target::kItem, std::string(rest)};
  return Target{};
}

std::string apply_option(const lvpm_tool::OptionRow &opt,
                         std::string_view spelt, const std::string &value,
                         Options *o) {
  using lvpm_tool::OptionType;
  const OptionMember *m = member_of(opt.name);
  if (m == nullptr) return std::string(spelt) + " is not read by this player";
  if (opt.type == OptionType::kFlag) {
    if (value != "yes" && value != "no")
      return lvpm_tool::option_refusal(opt, spelt);
    o->*m->flag = value == "yes";
    return "";
  }
  if (m->text != nullptr) {
    o->*m->text = value;
    return "";
  }
  const std::optional<double> n = lvpm_tool::option_number(opt, value);
  if (!n) return lvpm_tool::option_refusal(opt, spelt);
  if (m->seconds != nullptr) o->*m->seconds = *n;
  if (m->mib != nullptr) o->*m->mib = static_cast<std::size_t>(*n);
  if (m->whole != nullptr) o->*m->whole = static_cast<int>(*n);
  if (m->flag != nullptr) o->*m->flag = true;  // the number was given
  return "";
}


std::string pairing_refusal(const Options &o, std::string_view prefix,
                            std::string_view sep) {
  return lvpm_tool::pairing_refusal({o.has_season, o.has_episode,
                                     o.wait_minutes > 0, o.keep_instant_only},
                                    prefix, "=", sep);
}

std::string one_line(std::string_view name) {
  // Plain ASCII has nothing to replace (most names, and every line of a
  // large playlist goes through here).
  if (lvpm_tool::plain_ascii(name)) return std::string(name);
  return lvpm_tool::printable(name, ' ');
}

bool is_subtitle(std::string_view name) { return has_ext(name, kSubExts); }

bool is_video(std::string_view name) { return has_ext(name, kVideoExts); }

bool is_playable(std::string_view name) {
  return is_video(name) || has_ext(name, kAudioExts);
}

bool is_subtitle_folder(std::string_view name) {
  for (std::string_view n : kSubtitleFolders)
    if (iequal(name, n)) return true;
  return false;
}

std::string subtitle_language(std::string_view name) {
  std::string_view stem = strip_ext(base_of(name));
  for (int parts = 0; parts < 3; ++parts) {
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    const std::string_view part = stem.substr(dot + 1);
    stem = stem.substr(0, dot);
    bool flag = false;
    for (std::string_view f : kTrackFlags) flag = flag || iequal(part, f);
    if (flag) continue;
    return language_tag(part) ? std::string(part) : "";
  }
  return "";
}

bool subtitle_of(std::string_view subtitle, std::string_view video) {
  if (!is_subtitle(subtitle) || is_subtitle(video)) return false;
  const std::string base = lower_key(strip_ext(video));
  for (const std::string &k : subtitle_keys(subtitle))
    if (k == base) return true;
  return false;
}

std::vector<Entry> build_playlist(const std::vector<Row> &rows,
                                  const SeasonEpisode &season_episode) {
  std::vector<RowView> views;
  views.reserve(rows.size());
  for (const Row &r : rows)
    views.push_back(RowView{r.name, r.id, r.locator, r.folder, r.size});
  return build_playlist(views, season_episode);
}

std::vector<Entry> build_playlist(const std::vector<RowView> &rows,
                                  const SeasonEpisode &season_episode) {
  // The entries, and beside each (by index) the name and folder it is
  // ordered and paired by.
  struct Key {
    std::string_view name, dir;
  };
  std::vector<Entry> out;
  std::vector<Key> keys;
  out.reserve(rows.size());
  keys.reserve(rows.size());
  std::vector<const RowView *> subs;
  // Videos per folder, for the folders that hold a single one.
  std::unordered_map<std::string_view, std::size_t> videos_in;
  // The recogniser reads a whole string; one is filled for each row
  // instead of a string made for each.
  std::string name;
  for (const RowView &r : rows) {
    if (!r.folder && is_subtitle(r.name)) {
      if (is_http_url(r.locator)) subs.push_back(&r);
      continue;
    }
    if (!r.folder && !is_playable(r.name)) continue;
    if (r.id != "files" && r.id != "transfers" && !is_item_id(r.id)) continue;
    Entry &e = out.emplace_back(Entry{std::string(kScheme).append(r.id),
                                      one_line(r.name), r.folder, "", {}});
    const Key &k = keys.emplace_back(Key{r.name, dir_of(r.name)});
    if (!r.folder && is_http_url(r.locator)) e.link = r.locator;
    if (!r.folder) e.size = r.size;
    if (season_episode && !r.folder) {
      name.assign(r.name);
      e.episode = season_episode(name, &e.season, &e.number);
    }
    if (!r.folder && is_video(r.name)) ++videos_in[k.dir];
  }
  // Each video looks its base name up once, so pairing grows with the
  // listing, not with videos times subtitles.
  std::unordered_map<std::string, std::vector<const RowView *>> by_base;
  std::unordered_map<std::string_view, std::vector<const RowView *>> by_dir;
  for (const RowView *s : subs) {
    for (std::string &k : subtitle_keys(s->name))
      by_base[std::move(k)].push_back(s);
    by_dir[dir_of(s->name)].push_back(s);
  }
  const auto track = [](const RowView &s) {
    return Track{std::string(s.locator), one_line(base_of(s.name)),
                 subtitle_language(s.name)};
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Key &k = keys[i];
    if (out[i].folder || !is_video(k.name)) continue;
    const std::vector<const RowView *> *mine = nullptr;
    if (videos_in[k.dir] == 1) {
      const auto hit = by_dir.find(k.dir);
      if (hit != by_dir.end()) mine = &hit->second;
    } else {
      const auto hit = by_base.find(lower_key(strip_ext(k.name)));
      if (hit != by_base.end()) mine = &hit->second;
    }
    if (mine != nullptr)
      for (const RowView *s : *mine) out[i].subs.push_back(track(*s));
  }
  if (season_episode) put_in_order(&out, keys);
  return out;
}

}  // namespace pz
