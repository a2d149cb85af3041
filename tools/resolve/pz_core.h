// pz_core.h: the parts of the resolver that need neither a player nor the
// network: which addresses are ours, the options a player hands over, and
// how a listing becomes a playlist.
#ifndef LVPM_TOOLS_RESOLVE_PZ_CORE_H
#define LVPM_TOOLS_RESOLVE_PZ_CORE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "option_table.h"

namespace pz {

// What an address handed to a player asks for.
struct Target {
  enum Kind { kRoot, kFiles, kTransfers, kItem, kAdd, kMagnet, kBad };
  Kind kind = kBad;
  std::string arg;  // the item id (with its kind letter) or the link to add
};

// Null for an address that is not ours (the player opens it itself); kBad
// for a pz:// address of no known form.
std::optional<Target> parse_target(std::string_view url);

// The one way each target is written, so that a folder is known again
// however the viewer spelt it: "pz://", "pz://files", "pz://f…", …
std::string address_of(const Target &t);

// Whether opening t adds a transfer to the account (pz://add/, a magnet).
bool adds_transfer(const Target &t);

// Why t is not opened when the player cannot show that its entry is the
// viewer's own (given on the command line, typed, or from a playlist file
// the viewer named): a playlist from anywhere else never adds a transfer,
// whatever the options say. "" when it may be opened. instead says what
// the viewer does instead, in the player's words.
std::string write_refusal(const Target &t, bool viewers_own,
                          std::string_view instead);

// A web URL (lvpm_tool::is_web_url) of at most 8 KiB: the only kind of
// address the resolver hands to a player besides its own playlists.
bool is_http_url(std::string_view url);

// An item id as the listings write it: "f" or "t" and the service's id.
bool is_item_id(std::string_view id);

// The options a player hands to the resolver, read the player's way from
// the option table (tools/host/option_table.h).
struct Options {
  std::string plugin, key_file, api_root, cacert;
  // A key a settings screen holds (the only host that takes the key
  // itself); "" to look for it in the usual sources.
  std::string api_key;
  double timeout_s = 15;
  std::size_t max_answer_mib = 0;  // 0: the transport's default
  int season = 0, episode = 0;
  bool has_season = false, has_episode = false;
  int wait_minutes = 0;  // how long to wait for content being fetched
  bool allow_writes = false, keep_instant_only = false;
  // An added season pack without a season asked for: the whole pack as a
  // listing rather than its instant file (a host that browses the pack).
  bool whole_pack = false;
};

// Stores value, given as text ("yes" or "no" for a flag), in the member
// of *o that the table's option opt is kept in; "" or why the value does
// not fit, naming the option as the player spells it (spelt) and never
// the value.
std::string apply_option(const lvpm_tool::OptionRow &opt,
                         std::string_view spelt, const std::string &value,
                         Options *o);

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
  long long size = -1;  // bytes; -1 when the listing gives none
};

// The same row as views into the listing's text, which outlives it: a
// listing of a million rows is read without three strings a row.
struct RowView {
  std::string_view name, id, locator;
  bool folder = false;
  long long size = -1;
};

// A subtitle file as a track of a video.
struct Track {
  std::string url;    // its http(s) link
  std::string title;  // its file name, one line
  std::string lang;   // the language its name gives, or ""
  bool operator==(const Track &) const = default;
};

// The most subtitle tracks attached to one video: each is a request
// before the video plays.
inline constexpr std::size_t kMaxTracks = 24;

// The tracks of tracks a player attaches to a video, in their order: all
// of them up to kMaxTracks, else those whose name gives a language first.
std::vector<Track> attached_tracks(const std::vector<Track> &tracks);

// One entry of a playlist the resolver makes.
struct Entry {
  std::string url;    // pz://<id>, pz://files or pz://transfers
  std::string title;  // the item's name
  bool folder = false;
  std::string link;         // http(s) link of a file, when known
  std::vector<Track> subs;  // its subtitle files
  bool episode = false;     // season and episode recognised in its name
  int season = 0, number = 0;
  long long size = -1;      // bytes of a file, -1 when not known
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

// The language a subtitle file's name gives, as players match a
// preferred language against it:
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
std::vector<Entry> build_playlist(const std::vector<RowView> &rows,
                                  const SeasonEpisode &season_episode);
std::vector<Entry> build_playlist(const std::vector<Row> &rows,
                                  const SeasonEpisode &season_episode);

}  // namespace pz

#endif  // LVPM_TOOLS_RESOLVE_PZ_CORE_H
