// option_table.h: every option a program here reads, written once: its
// name, the kind of value it takes, its default and bounds, and one line of
// help. lvpm's flags and --help, mpv's script-opts, the VLC module's
// options and the Kodi add-on's settings are made from this table; the
// manual page is checked against it.
//
// One name serves every host, spelt its way: "timeout" is lvpm's
// --timeout, mpv's pz-timeout, VLC's --pz-timeout and Kodi's setting id.
#ifndef LVPM_TOOLS_OPTION_TABLE_H
#define LVPM_TOOLS_OPTION_TABLE_H

#include <optional>
#include <string>
#include <string_view>

namespace lvpm_tool {

enum class OptionType {
  kFlag,     // on or off: lvpm's bare --name, mpv's yes/no, VLC's bool
  kText,     // any text
  kPath,     // a file
  kSeconds,  // a number of seconds above lo, at most hi
  kWhole,    // a whole number from lo to hi
};

// Which programs read an option.
enum OptionHost : unsigned {
  kHostLvpm = 1u << 0,
  kHostMpv = 1u << 1,
  kHostVlc = 1u << 2,
  kHostKodi = 1u << 3,
  kHostMount = 1u << 4,
  kHostPlayers = kHostMpv | kHostVlc | kHostKodi,
  kHostAll = kHostLvpm | kHostPlayers | kHostMount,
};

struct OptionRow {
  std::string_view name;
  OptionType type;
  unsigned hosts;
  // For lvpm's help: what the value is called ("SECONDS"), "" for a flag.
  std::string_view value_name;
  // For numbers: the bounds, and the unit a message names ("seconds").
  double lo = 0, hi = 0;
  std::string_view unit;
  // The default, as text: for lvpm and the mount, and for the players
  // (which wait on a screen a viewer is looking at, so give up sooner).
  std::string_view default_text;
  std::string_view player_default;
  std::string_view title;  // a short label for a settings screen
  std::string_view help;   // one line of what it does
  bool common = false;     // shown without a settings screen's advanced view
  char short_name = 0;     // lvpm's one-letter form, if any
  bool download_only = false;  // lvpm: an option of the download command
  bool value_optional = false; // lvpm: the value comes only after '='
};

// How long one request may take, at most, in every host: the largest
// answer a host accepts by default (1536 MiB) arrives within the hour over
// a line of half a megabyte a second, and past an hour a request that has
// not ended has hung rather than slowed.
inline constexpr double kMaxTimeoutSeconds = 3600;
// A season or an episode number, at most.
inline constexpr int kMaxEpisodeNumber = 9999;
// How long a host waits for content being fetched, at most: a day.
inline constexpr int kMaxWaitMinutes = 1440;
// What a bare lvpm --wait waits, in minutes.
inline constexpr int kWaitDefaultMinutes = 60;

inline constexpr OptionRow kOptionTable[] = {
    {"api-key-file", OptionType::kPath, kHostAll, "FILE", 0, 0, "", "", "",
     "API key file",
     "read the API key from FILE (first line, at most 4 KiB in all)", true},
    // Only a settings screen takes the key itself, hidden; on a command
    // line or in a player's options it would end up in logs and histories.
    {"api-key", OptionType::kText, kHostKodi, "", 0, 0, "", "", "",
     "API key", "the Premiumize API key (kept hidden)", true},
    {"plugin", OptionType::kPath, kHostAll, "PATH", 0, 0, "", "", "",
     "Library",
     "the client library to load (default: the one installed with this "
     "program)"},
    {"api-root", OptionType::kText, kHostAll, "URL", 0, 0, "", "", "",
     "API root",
     "send API requests to URL instead of the service (http or https; "
     "plain http only to a loopback address)"},
    {"cacert", OptionType::kPath, kHostAll, "FILE", 0, 0, "", "", "",
     "CA certificates",
     "trust the certificates in FILE instead of the system's"},
    {"timeout", OptionType::kSeconds, kHostAll, "SECONDS", 0,
     kMaxTimeoutSeconds, "seconds", "60", "15", "Timeout (seconds)",
     "give up on a request, retries included, after SECONDS"},
    {"max-answer", OptionType::kWhole, kHostAll, "MIB", 1, 65536, "MiB",
     "1536", "1536", "Largest answer (MiB)",
     "refuse an answer larger than MIB MiB; the default holds an account of "
     "about 4,000,000 files"},
    // The mount's own. The listing's time to live: a new transfer shows
    // within five minutes, while a media server that scans the folder
    // every few minutes costs the account one listing request per five
    // minutes, however large the account.
    {"read-ahead", OptionType::kWhole, kHostMount, "MIB", 1, 256, "MiB", "8",
     "", "Read-ahead (MiB)",
     "fetch up to MIB MiB ahead of a file being read in order"},
    {"listing-ttl", OptionType::kWhole, kHostMount, "SECONDS", 1, 86400,
     "seconds", "300", "", "Listing time to live (seconds)",
     "list the account again on the first look after SECONDS"},
    {"daemon", OptionType::kFlag, kHostMount, "", 0, 0, "", "no", "",
     "Daemon", "go to the background once mounted"},
    {"allow-other", OptionType::kFlag, kHostMount, "", 0, 0, "", "no", "",
     "Allow other users",
     "let other users read the mount (for a user other than root, "
     "/etc/fuse.conf must say user_allow_other)"},
    {"season", OptionType::kWhole, kHostLvpm | kHostPlayers, "N", 0,
     kMaxEpisodeNumber, "", "", "", "Season",
     "the season to pick from a season pack that is added", false, 0, true},
    {"episode", OptionType::kWhole, kHostLvpm | kHostPlayers, "N", 0,
     kMaxEpisodeNumber, "", "", "", "Episode",
     "the episode to pick from a season pack that is added (needs the "
     "season)", false, 0, true},
    {"wait", OptionType::kWhole, kHostLvpm | kHostPlayers, "MINUTES", 0,
     kMaxWaitMinutes, "minutes", "0", "0",
     "Wait for content being fetched (minutes)",
     "when an added link's content is not cached yet, check again every 20 "
     "seconds for up to MINUTES and play it once it can; 0: do not wait",
     false, 0, true, true},
    {"allow-writes", OptionType::kFlag, kHostPlayers, "", 0, 0, "", "no",
     "no", "Allow adding links",
     "let pz://add/LINK and magnet links add a transfer to the account "
     "(it writes to the account)", true},
    {"keep-instant-only", OptionType::kFlag, kHostLvpm | kHostPlayers, "", 0,
     0, "", "no", "no", "Keep only what plays at once",
     "remove an added transfer again when its content cannot play at once",
     false, 0, true},
    {"full-season", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "",
     "Full season", "pick an episode of a season pack, never another file",
     false, 0, true},
    {"yes", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "", "Yes",
     "confirm that the command may change the account", false, 0, true},
    {"json", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "", "JSON",
     "print the plug-in's answer as it is"},
    {"quiet", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "", "Quiet",
     "no progress line while a request waits", false, 'q'},
    {"demo", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "", "Demo",
     "use the plug-in's scripted transport and a built-in demo account; no "
     "network, no key needed"},
    {"version", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "",
     "Version", "print the versions of lvpm, the plug-in and libcurl"},
    {"help", OptionType::kFlag, kHostLvpm, "", 0, 0, "", "no", "", "Help",
     "print help", false, 'h'},
};

// The row named name (without any host's prefix); null for none.
const OptionRow *find_option_spec(std::string_view name);

// Whether host reads the option.
constexpr bool read_by(const OptionRow &o, unsigned host) {
  return (o.hosts & host) != 0;
}

// The default a host starts from (player_default for the players, when
// given): "" for none.
std::string_view option_default(const OptionRow &o, unsigned host);

// value read as the number o takes (kSeconds or kWhole), within its
// bounds; nothing when it is not one.
std::optional<double> option_number(const OptionRow &o,
                                    std::string_view value);

// What a refused value is told, naming the option as the host spells it
// (spelt: "--timeout", "pz-timeout") and never the value: "--timeout
// needs a number of seconds above 0 and at most 3600".
std::string option_refusal(const OptionRow &o, std::string_view spelt);

// The bounds and default as help shows them: "(above 0, at most 3600;
// default 60)", "" for an option without either.
std::string option_bounds_text(const OptionRow &o, unsigned host);

// Options that go together, as a host was given them.
struct Pairing {
  bool season = false, episode = false;
  bool waits = false, keep_instant_only = false;
};

// Why options that go together do not, or "": an episode without its
// season, or a wait for what keep-instant-only would remove. prefix is
// what precedes an option's name ("--", "pz-"), assign what joins it to
// its value (" ", "="), sep what separates two options (" ", ",").
std::string pairing_refusal(const Pairing &p, std::string_view prefix,
                            std::string_view assign, std::string_view sep);

// Every option host reads, spelt with prefix ("pz-"), joined by ", ".
std::string option_names(unsigned host, std::string_view prefix);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_OPTION_TABLE_H
