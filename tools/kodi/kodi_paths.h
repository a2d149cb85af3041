// kodi_paths.h: what the Kodi add-on needs besides Kodi: the paths it
// gives Kodi for the resolver's entries, reading them back, and the
// short-lived listings that every probe and open is answered from.
//
// Kodi keys watched marks and resume points by path, so a path names an
// item by its folder and its name, never by a link the service hands out.
// Kodi sorts a folder it plays by path, so a file's path starts with a key
// that sorts the way the resolver orders the folder: episodes by season and
// number, then the rest by name.
#ifndef LVPM_TOOLS_KODI_KODI_PATHS_H
#define LVPM_TOOLS_KODI_KODI_PATHS_H

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pz_core.h"

namespace pz_kodi {

// What a pz:// path names, from Kodi's parts of it (the host and the rest).
struct Place {
  enum Kind { kRoot, kFolder, kFile, kBad };
  Kind kind = kBad;
  // The folder: "files", "transfers", an item id, or "add/" and a link.
  std::string folder;
  std::string name;  // a file's last part, as written in its path
};

Place parse_place(std::string_view host, std::string_view filename);

// Whether a folder names an added link, and the link it names.
bool is_add_folder(std::string_view folder);
std::string add_link(std::string_view folder);

// The path Kodi is given for a folder ("pz://", "pz://tID/").
std::string folder_path(std::string_view folder);

// One row Kodi lists.
struct Item {
  std::string path;   // what Kodi keys it by
  std::string name;   // the last part of path (a file's)
  std::string label;  // its real name
  bool folder = false;
  bool subtitle = false;  // a subtitle file, shown beside its video
  long long size = -1;
  // A video, audio file or folder, as resolved; for a subtitle, its video.
  pz::Entry entry;
  std::string sub_url;    // a subtitle's http(s) link
};

// The items of a folder's entries, in the resolver's order: each video
// followed by its subtitles, named after the video so that Kodi finds them
// as its external tracks.
// Labels are the real names, but for a season whose names would not sort
// in episode order by name: its episodes' labels start with the episode.
std::vector<Item> items_of(std::string_view folder,
                           const std::vector<pz::Entry> &entries);

// name percent-encoded but for the characters Kodi passes through paths
// as they are, and back.
std::string encode_name(std::string_view name);
std::string decode_name(std::string_view name);

// Whether a name has the form of a file's last part in our paths: a probe
// for any other name ("folder.jpg") needs no listing.
bool has_item_form(std::string_view name);

// Whether link, an added link Kodi asks for, is a name Kodi made from
// another link it plays by swapping the "extension" of its last part
// (…&dn=Film.mkv to …&dn=Film.edl): sidecar files Kodi probes for, which
// must never be added to the account. known: links added in this session.
bool is_sidecar_probe(std::string_view link,
                      const std::vector<std::string> &known);

// Listings of the last few seconds, by folder, safe from any thread.
// Kodi probes artwork and opens media for flags right after a listing;
// these are answered from here. A failure is kept too, more briefly, so
// that a storm of probes of a folder that fails sends one request.
class Listings {
 public:
  using Clock = std::chrono::steady_clock;
  struct Listing {
    bool ok = false;
    std::string message;  // on failure, one line without the key
    std::vector<Item> items;
    std::unordered_map<std::string, std::size_t> by_name;
  };

  Listings(Clock::duration keep, Clock::duration keep_failure,
           std::size_t max_folders);

  // The listing of folder if one is fresh at now; null otherwise.
  std::shared_ptr<const Listing> find(const std::string &folder,
                                      Clock::time_point now) const;
  // Keeps a listing (its by_name is filled here) and returns it.
  std::shared_ptr<const Listing> keep(const std::string &folder,
                                      Listing listing, Clock::time_point now);
  void clear();

 private:
  struct Kept {
    std::shared_ptr<const Listing> listing;
    Clock::time_point until;
  };
  Clock::duration keep_, keep_failure_;
  std::size_t max_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
  std::list<std::string> order_;  // oldest first
};

// The item named name in a listing, or null.
const Item *find_item(const Listings::Listing &l, std::string_view name);

}  // namespace pz_kodi

#endif  // LVPM_TOOLS_KODI_KODI_PATHS_H
