// kodi_paths.cpp: the add-on's paths and its short-lived listings.
#include "kodi_paths.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "text.h"

namespace pz_kodi {
namespace {

constexpr std::string_view kScheme = "pz://";
constexpr std::string_view kAddHost = "add";
// The key of what is not an episode: after every episode's "e…" key.
constexpr std::string_view kOtherKey = "z";
// What ends the folder part of a name from the flat listing of files in its
// path: never a slash (Kodi would take the path for a deeper folder), and
// '~' in a name itself is always written escaped.
constexpr char kDirEnd = '~';

// What Kodi makes of a file it plays when it looks for files beside it;
// an added link never ends so.
constexpr std::array<std::string_view, 27> kSidecarExts = {
    "edl",  "vprj", "txt", "nfo", "jpg", "jpeg", "png", "tbn", "xml",
    "srt",  "sub",  "idx", "ass", "ssa", "vtt",  "smi", "sup", "ifo",
    "bup",  "cue",  "m3u", "pls", "url", "lnk",  "db",  "bmp", "gif"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of UTF-8 stay as they are: the names are well-formed one-line
// texts already (pz::one_line), and Kodi shows paths in places.
bool kept_as_is(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
         c == ' ' || c == '.' || c == '-' || c == '_' || c == '(' ||
         c == ')' || c == '[' || c == ']' || c == ',' ||
         c == '!' || c == '\'';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lvpm_tool::ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// The "extension" of a name's last part, without its dot: "" for none.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return {};
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)))
      return {};
  return ext;
}

std::string_view without_extension(std::string_view name) {
  const std::string_view ext = extension(name);
  return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

// The key an entry's path starts with: "e" with season and number in
// eight digits for an episode, so that every comparison of two keys (by
// text or by their numbers, as Kodi's own sort does) agrees.
std::string key_of(const pz::Entry &e) {
  if (!e.episode) return std::string(kOtherKey);
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%04d%04d", std::clamp(e.season, 0, 9999),
                std::clamp(e.number, 0, 9999));
  return buf;
}

// What follows a video's base name in a subtitle's: ".fr.srt" for
// "Film.fr.srt" beside "Film.mkv"; a subtitle named otherwise ("French.srt",
// the only video's in its folder) gets its language and extension.
std::string subtitle_suffix(std::string_view video_base,
                            const pz::Track &t) {
  const std::string_view base = without_extension(video_base);
  const std::string_view title = t.title;
  if (title.size() > base.size() &&
      lvpm_tool::iprefix(title, base) && title[base.size()] == '.')
    return std::string(title.substr(base.size()));
  std::string suffix;
  if (!t.lang.empty()) suffix += "." + t.lang;
  const std::string_view ext = extension(title);
  suffix += "." + std::string(ext.empty() ? "srt" : ext);
  return suffix;
}

// Whether Kodi's sort by name, which compares letters without case and
// runs of digits by their value, puts a before b for certain: their first
// difference lies in a run of digits on both sides. Where it lies elsewhere
// the answer would depend on Kodi's collation of punctuation and spaces.
bool sorts_before_by_number(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() &&
         lvpm_tool::ascii_lower(a[i]) == lvpm_tool::ascii_lower(b[i]))
    ++i;
  while (i > 0 && is_digit(a[i - 1])) --i;
  const auto run = [](std::string_view s, std::size_t at) {
    std::size_t end = at;
    while (end < s.size() && is_digit(s[end])) ++end;
    std::string_view r = s.substr(at, end - at);
    while (r.size() > 1 && r.front() == '0') r.remove_prefix(1);
    return r;
  };
  if (i >= a.size() || i >= b.size() || !is_digit(a[i]) || !is_digit(b[i]))
    return false;
  const std::string_view x = run(a, i), y = run(b, i);
  return x.size() != y.size() ? x.size() < y.size() : x < y;
}

// Kodi sorts a files listing by name (its label) and offers no other key
// for that sort: where the real names of a folder's episodes would not sort
// in episode order, their labels start with the episode ("S01E02 ").
void label_episodes_where_names_disagree(std::vector<Item> *items) {
  std::vector<Item *> episodes;
  for (Item &it : *items)
    if (!it.folder && !it.subtitle && it.entry.episode &&
        // The flat listing's names start with their folders: not a season.
        it.entry.title.find('/') == std::string::npos)
      episodes.push_back(&it);
  bool agree = true;
  for (std::size_t i = 1; i < episodes.size() && agree; ++i)
    agree = sorts_before_by_number(episodes[i - 1]->label, episodes[i]->label);
  if (agree) return;
  for (Item *it : episodes) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "S%02dE%02d ",
                  std::clamp(it->entry.season, 0, 9999),
                  std::clamp(it->entry.number, 0, 9999));
    it->label = buf + it->label;
  }
}

}  // namespace

std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (kept_as_is(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size()) {
      const int hi = hex_value(name[i + 1]), lo = hex_value(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

bool has_item_form(std::string_view name) {
  // The flat listing's names start with their folder: the key follows it.
  if (const std::size_t end = name.rfind(kDirEnd); end != std::string_view::npos)
    name = name.substr(end + 1);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return false;
  const std::string_view key = name.substr(0, dot);
  if (key == kOtherKey) return true;
  if (key.size() != 9 || key[0] != 'e') return false;
  return std::all_of(key.begin() + 1, key.end(), is_digit);
}

Place parse_place(std::string_view host, std::string_view filename) {
  Place p;
  if (host.empty() && filename.empty()) {
    p.kind = Place::kRoot;
    return p;
  }
  if (host.empty()) return p;
  if (host == kAddHost) {
    // The link may hold slashes of its own; a last part of our form is a
    // file of the pack the link added.
    std::string_view rest = filename;
    const bool slash_end = !rest.empty() && rest.back() == '/';
    if (slash_end) rest.remove_suffix(1);
    if (rest.empty()) return p;
    const std::size_t slash = rest.rfind('/');
    if (!slash_end && slash != std::string_view::npos &&
        has_item_form(rest.substr(slash + 1))) {
      p.kind = Place::kFile;
      p.folder = std::string(kAddHost) + "/" + std::string(rest.substr(0, slash));
      p.name = std::string(rest.substr(slash + 1));
      return p;
    }
    // The link itself: a file when played, a folder when listed.
    p.kind = slash_end ? Place::kFolder : Place::kFile;
    p.folder = std::string(kAddHost) + "/" + std::string(rest);
    return p;
  }
  const std::string h(host);
  if (h != "files" && h != "transfers" && !pz::is_item_id(h)) return p;
  p.folder = h;
  std::string_view rest = filename;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) {
    p.kind = Place::kFolder;
    return p;
  }
  if (rest.find('/') != std::string_view::npos) return p;
  p.kind = Place::kFile;
  p.name = std::string(rest);
  return p;
}

bool is_add_folder(std::string_view folder) {
  return folder.size() > kAddHost.size() + 1 &&
         folder.substr(0, kAddHost.size() + 1) == "add/";
}

std::string add_link(std::string_view folder) {
  return is_add_folder(folder) ? std::string(folder.substr(kAddHost.size() + 1))
                               : std::string();
}

std::string folder_path(std::string_view folder) {
  if (folder.empty()) return std::string(kScheme);
  return std::string(kScheme) + std::string(folder) + "/";
}

std::vector<Item> items_of(std::string_view folder,
                           const std::vector<pz::Entry> &entries) {
  std::vector<Item> items;
  items.reserve(entries.size());
  std::unordered_set<std::string> used;
  const std::string base = folder_path(folder);
  // A name given twice in one folder (the service allows it) is told
  // apart by the item's id, so each path stays its own.
  const auto unique = [&used](std::string name, std::string_view ext,
                              std::string_view id) {
    if (used.insert(name).second) return name;
    std::string stem(without_extension(name));
    name = stem + " [" + encode_name(id) + "]" + (ext.empty() ? "" : ".") +
           std::string(ext);
    used.insert(name);
    return name;
  };
  for (const pz::Entry &e : entries) {
    Item it;
    it.entry = e;
    it.label = e.title;
    it.folder = e.folder;
    it.size = e.size;
    const std::string id = e.url.substr(std::min(e.url.size(), kScheme.size()));
    if (e.folder) {
      it.path = folder_path(id);
      items.push_back(std::move(it));
      continue;
    }
    // The flat listing names a file "folder/file": its folder sorts first.
    const std::size_t slash = e.title.rfind('/');
    std::string dir;
    if (slash != std::string::npos) {
      for (char c : std::string_view(e.title).substr(0, slash))
        dir += c == '/' ? std::string(1, kDirEnd) : encode_name(std::string_view(&c, 1));
      dir += kDirEnd;
    }
    const std::string_view file =
        slash == std::string::npos ? std::string_view(e.title)
                                   : std::string_view(e.title).substr(slash + 1);
    it.name = unique(dir + key_of(e) + "." + encode_name(file),
                     extension(file), id);
    it.path = base + it.name;
    const std::string stem(without_extension(it.name));
    std::vector<Item> subs;
    for (const pz::Track &t : e.subs) {
      Item s;
      s.subtitle = true;
      s.entry = e;
      s.label = t.title;
      s.sub_url = t.url;
      s.size = 0;
      const std::string suffix = subtitle_suffix(file, t);
      s.name = unique(stem + encode_name(suffix), extension(suffix), t.title);
      s.path = base + s.name;
      subs.push_back(std::move(s));
    }
    items.push_back(std::move(it));
    for (Item &s : subs) items.push_back(std::move(s));
  }
  label_episodes_where_names_disagree(&items);
  return items;
}

bool is_sidecar_probe(std::string_view link,
                      const std::vector<std::string> &known) {
  const std::string_view ext = extension(link);
  if (ext.empty()) return false;
  for (std::string_view side : kSidecarExts)
    if (lvpm_tool::iequal(ext, side)) return true;
  const std::string_view stem = without_extension(link);
  for (const std::string &k : known)
    if (k != link && without_extension(k) == stem &&
        !extension(k).empty())
      return true;
  return false;
}

Listings::Listings(Clock::duration keep, Clock::duration keep_failure,
                   std::size_t max_folders)
    : keep_(keep), keep_failure_(keep_failure), max_(max_folders) {}

std::shared_ptr<const Listings::Listing> Listings::find(
    const std::string &folder, Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = kept_.find(folder);
  if (it == kept_.end() || now >= it->second.until) return nullptr;
  return it->second.listing;
}

std::shared_ptr<const Listings::Listing> Listings::keep(
    const std::string &folder, Listing listing, Clock::time_point now) {
  listing.by_name.reserve(listing.items.size());
  for (std::size_t i = 0; i < listing.items.size(); ++i)
    if (!listing.items[i].folder)
      listing.by_name.emplace(decode_name(listing.items[i].name), i);
  const Clock::duration keep = listing.ok ? keep_ : keep_failure_;
  auto shared = std::make_shared<const Listing>(std::move(listing));
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_.find(folder) == kept_.end()) {
    order_.push_back(folder);
    while (order_.size() > max_) {
      kept_.erase(order_.front());
      order_.pop_front();
    }
  }
  kept_[folder] = Kept{shared, now + keep};
  return shared;
}

void Listings::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.clear();
  order_.clear();
}

const Item *find_item(const Listings::Listing &l, std::string_view name) {
  const auto it = l.by_name.find(decode_name(name));
  return it == l.by_name.end() ? nullptr : &l.items[it->second];
}

}  // namespace pz_kodi
