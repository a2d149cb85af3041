// pz_core.h: the parts of the mpv plug-in that need neither mpv nor the
// network: which URLs are ours, the script options, and how a listing
// becomes a playlist.
#ifndef LVPM_TOOLS_MPV_PZ_CORE_H
#define LVPM_TOOLS_MPV_PZ_CORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pz {

// What a URL handed to mpv asks for.
struct Target {
  enum Kind { kRoot, kFiles, kTransfers, kItem, kAdd, kMagnet, kBad };
  Kind kind = kBad;
  std::string arg;  // the item id (with its kind letter) or the link to add
};

// Null for a URL that is not ours (mpv opens it itself); kBad for a pz://
// URL of no known form.
std::optional<Target> parse_target(std::string_view url);

// The one way each target is written, so that a folder is known again
// however the viewer spelt it: "pz://", "pz://files", "pz://f…", …
std::string address_of(const Target &t);

// Where each entry of mpv's playlist came from, told by its entry id: the
// viewer (the command line, a loadfile, a playlist file of the viewer's
// own), a playlist the plug-in made, or a playlist from anywhere else,
// whose pz:// and magnet entries the plug-in does not open.
class Lineage {
 public:
  struct Origin {
    enum Kind { kViewer, kOurs, kOther };
    Kind kind = kViewer;
    // For kOurs: the folders open above the entry, outermost first, as
    // address_of writes them.
    std::vector<std::string> folders;
  };

  // mpv starts loading entry id, which opens address.
  void loading(std::int64_t id, const std::string &address);
  // The entry being loaded became a playlist the plug-in made.
  void made_playlist(std::int64_t id);
  // mpv replaced entry id with the n entries numbered from first on: the
  // playlist it opened.
  void expanded(std::int64_t id, std::int64_t first, int n);
  Origin origin(std::int64_t id) const;

 private:
  struct Loaded {
    std::string address;
    bool ours = false;
  };
  struct Range {
    std::int64_t last;
    Origin origin;
  };
  std::map<std::int64_t, Loaded> loaded_;  // the latest few, by id
  std::map<std::int64_t, Range> ranges_;   // by first id
};

// A web URL (lvpm_tool::is_web_url) of at most 8 KiB: the only kind of
// address the plug-in hands to mpv besides its own playlists.
bool is_http_url(std::string_view url);

// An item id as the listings write it: "f" or "t" and the service's id.
bool is_item_id(std::string_view id);

// The script options, as mpv gives them (prefix "pz-").
struct Options {
  std::string plugin, key_file, api_root, cacert;
  double timeout_s = 15;
  std::size_t max_answer_mib = 0;  // 0: the transport's default
  int season = 0, episode = 0;
  bool has_season = false, has_episode = false;
  int wait_minutes = 0;  // how long to wait for content being fetched
  bool allow_writes = false, keep_instant_only = false;
};

// Reads the pz- entries of mpv's script-opts; returns "" or the reason the
// options are unusable. Values are never quoted back: one might be a key.
std::string parse_options(const std::map<std::string, std::string> &opts,
                          Options *out);

// Why options that go together do not, or "": an episode without its
// season, or a wait for what keep-instant-only would remove. prefix is
// what precedes an option's name ("pz-", "--pz-"), sep what separates two
// options (",", " ").
std::string pairing_refusal(const Options &o, std::string_view prefix,
                            std::string_view sep);

// A name made safe for one line of a playlist, the terminal and the screen:
// each character that steers the terminal (controls, bidirectional and
// invisible characters, line and paragraph separators) and each byte
// outside well-formed UTF-8 become a space.
std::string one_line(std::string_view name);

// One row of a listing, as the library wrote it.
struct Row {
  std::string name, id, locator;
  bool folder = false;
};

// A subtitle file as a track of a video.
struct Track {
  std::string url;    // its http(s) link
  std::string title;  // its file name, one line
  std::string lang;   // the language its name gives, or ""
  bool operator==(const Track &) const = default;
};

// One entry of a playlist we hand to mpv.
struct Entry {
  std::string url;    // pz://<id>, pz://files or pz://transfers
  std::string title;  // the item's name
  bool folder = false;
  std::string link;         // http(s) link of a file, when known
  std::vector<Track> subs;  // its subtitle files
  bool episode = false;     // season and episode recognised in its name
  int season = 0, number = 0;
};

using SeasonEpisode =
    std::function<bool(const std::string &, int *season, int *episode)>;

// Whether name is a subtitle file (.srt, .ass, .ssa, .vtt).
bool is_subtitle(std::string_view name);

// Whether name is a video file, and whether it is a video or audio file:
// by its extension.
bool is_video(std::string_view name);
bool is_playable(std::string_view name);

// Whether a folder's name says it holds a release's subtitles ("Subs",
// "Subtitles", in any case).
bool is_subtitle_folder(std::string_view name);

// The language a subtitle file's name gives, as mpv's --slang matches it:
// "fr" for "Amélie.fr.srt", "pt-BR" for "x.pt-BR.srt", "en" for
// "x.en.forced.srt"; "" when the name gives none.
std::string subtitle_language(std::string_view name);

// Whether subtitle belongs to video: the same base name, optionally with a
// language part ("Show.S01E01.fr.srt" beside "Show.S01E01.mkv").
bool subtitle_of(std::string_view subtitle, std::string_view video);

// Turns a listing's rows into playlist entries: folders, and video and
// audio files. Subtitle files join the videos they belong to (by base name,
// or every one of a folder that holds a single video) instead of standing
// on their own; other files and rows without a usable id are left out.
// With season_episode, the entries of one folder stay together (the flat
// listing of files names them "folder/file"), episodes first in season and
// episode order, then everything else by name; without it the listing's
// order stays.
std::vector<Entry> build_playlist(const std::vector<Row> &rows,
                                  const SeasonEpisode &season_episode);

// The playlist as M3U text for mpv's memory:// stream.
std::string m3u(const std::vector<Entry> &entries);

}  // namespace pz

#endif  // LVPM_TOOLS_MPV_PZ_CORE_H
