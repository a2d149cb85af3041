// fetch.h: what every host says when an operation fails in a way the viewer
// must act on, and how it waits for content the service is still fetching:
// by asking the plug-in to add the same link again, which the service
// answers "already added" before the plug-in checks for instant files.
#ifndef LVPM_TOOLS_FETCH_H
#define LVPM_TOOLS_FETCH_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin.h"

namespace lvpm_tool {

// The line a person reads for a failed operation (rc, the plug-in's
// message): a refused key names where it came from (key_source) and what
// the service said; a rate limit says to wait.
std::string failure_text(int rc, const std::string &message,
                         const std::string &key_source);

// The shortest pause between two checks, for the account's sake: about
// three checks a minute stay far from the service's rate limits.
inline constexpr long kRecheckFloorMs = 20000;
// Read only for a local stand-in of the service (the API mapped onto a
// loopback address), where tests shorten the pause.
inline constexpr const char *kRecheckEnv = "LVPM_TEST_RECHECK_MS";

// The pause between checks: the floor, or when api_root (the root the API
// is mapped onto, or "") is a local stand-in, the value of kRecheckEnv when
// it holds a number of milliseconds below the floor.
long recheck_pause_ms(const std::string &api_root);

// The transfer's name as a person knows it: the name the service gave it,
// else the magnet's dn, else "this link".
std::string transfer_name(const std::string &given, std::string_view link);

// "Premiumize is fetching NAME… N min".
std::string fetching_line(const std::string &name, long waited_ms);

// How far the service is with a transfer, from the listing of unfinished
// transfers; percent and eta_s are -1 when it does not say.
struct FetchProgress {
  std::string status;  // the service's word: "running", "queued", ...
  long long percent = -1;
  long long eta_s = -1;
};

// The progress of the unfinished transfer with the id transfer_id, or when
// that is "" the first one named name; nothing when it is not unfinished
// (or the listing fails: the line then says what it said before).
std::optional<FetchProgress> transfer_progress(Plugin &plugin,
                                          const std::string &settings,
                                          const std::string &transfer_id,
                                          const std::string &name);

// "Premiumize is fetching NAME: 37 %, about 3 min left", with the status
// when it is not plain running ("… (queued)"); without a percentage, as the
// line above.
std::string fetching_line(const std::string &name, long waited_ms,
                          const std::optional<FetchProgress> &progress);

// "S02E05".
std::string episode_code(int season, int episode);

// A season and an episode, as recognised in a file's name.
struct EpisodeNumber {
  int season = 0, episode = 0;
};

// What a pack's episodes run from and to: "S02E01 to S02E08", "S02E05" for
// one, "" for none. The one wording of what a pack holds, for every host.
std::string episode_span(const std::vector<EpisodeNumber> &episodes);

// The listing id of a transfer's folder, found through the transfers
// listing: by the transfer's id (as the download answer gave it), by its
// name only when no id is known (an older transfer of the same name must
// not stand in for the one just added); "" when there is none.
std::string transfer_folder(Plugin &plugin, const std::string &settings,
                            const std::string &transfer_id,
                            const std::string &name);

// What the episodes in the transfer's folder (see transfer_folder) run
// from and to ("S02E01 to S02E08"); "" when the account holds no such
// folder or it holds no episode.
std::string pack_episodes(Plugin &plugin, const std::string &settings,
                          const std::string &transfer_id,
                          const std::string &name);

// Whether a download answer carries an instant file.
bool has_instant(const std::string &answer);

// Adds the link of config (a download configuration) again every pause_ms
// until the plug-in answers with an instant file, an operation fails,
// minutes run out, stopped() says so or tick(waited_ms), which runs before
// each pause, returns false. Returns the last outcome.
Outcome wait_for_instant(Plugin &plugin, const std::string &settings,
                         const std::string &config, long minutes, long pause_ms,
                         const std::function<bool()> &stopped,
                         const std::function<bool(long)> &tick);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_FETCH_H
