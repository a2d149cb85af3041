// fetch.cpp: failure wording and the wait for content being fetched.
#include "fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "curl_io.h"
#include "json_text.h"
#include "trov.h"

namespace lvpm_tool {
namespace {

// Turns the results of plug-in calls into the text a host shows, and polls until a link's content
// can be played. The listing helpers share one path: a Plugin::list call, its JSON parsed, then a
// scan of the rows by transfer id, or by name when no id is given. A failed listing or unreadable
// JSON counts as no rows, so their callers get an empty result and not an error. wait_for_instant
// repeats the download call and lets has_instant decide when to stop. Nothing is kept between
// calls.
constexpr std::string_view kDn = "dn=";
constexpr long kStepMs = 50;  // how soon a wait notices stopped()

constexpr std::string_view kEnvelope = "Premiumize error";

// The service's own words in a message "endpoint/path: Premiumize error
// code: words".
std::string_view service_words(std::string_view m) {
  // Only a prefix of lowercase letters, '/' and '_' counts as an endpoint path; with anything else
  // before the first ": " the message is returned whole, so ordinary text holding a colon is not
  // cut.
  std::size_t colon = m.find(": ");
  if (colon == std::string_view::npos) return m;
  for (char c : m.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || c == '/' || c == '_')) return m;
  m = m.substr(colon + 2);
  // Searched again because m now starts after the path. "item/list: Premiumize error 5: bad key"
  // becomes "Premiumize error 5: bad key" and then "bad key".
  colon = m.find(": ");
  if (m.starts_with(kEnvelope) && colon != std::string_view::npos)
    m = m.substr(colon + 2);
  return m;
}

// The value of one hex digit in either case, or -1, which form_decode tests before it combines two
// digits.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
               hex(s[i + 2]) >= 0) {
      // "%3A" gives 3 * 16 + 10 = 58, a colon. A '%' without two hex digits after it falls through
      // and is kept as it stands.
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The dn parameter of a magnet link, decoded; "" when it has none.
std::string magnet_dn(std::string_view link) {
  const std::size_t q = link.find('?');
  if (q == std::string_view::npos || !link.starts_with("magnet:")) return "";
  std::string_view rest = link.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // For the last parameter amp is npos, so substr takes all that is left.
    const std::string_view p = rest.substr(0, amp);
    // The first dn decides, even when its value is empty.
    if (p.starts_with(kDn)) return form_decode(p.substr(kDn.size()));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

}  // namespace

std::string failure_text(int rc, const std::string &message,
                         const std::string &key_source) {
  if (rc == TROV_E_AUTH)
    return "Premiumize refused the API key from " + key_source +
           " (it said: " + std::string(service_words(message)) + ")";
  if (rc == TROV_E_RATE)
    return "Premiumize is limiting requests; try again in a minute (it said: " +
           std::string(service_words(message)) + ")";
  return message;
}

long recheck_pause_ms(const std::string &api_root) {
  if (!api_root.empty() && is_loopback_url(api_root))
    if (const char *v = std::getenv(kRecheckEnv); v != nullptr && *v != '\0') {
      char *end = nullptr;
      // An overflowing number comes back as LONG_MAX and so fails the upper bound below; trailing
      // text such as "500ms" fails the test of end.
      const long ms = std::strtol(v, &end, 10);
      if (*end == '\0' && ms > 0 && ms <= kRecheckFloorMs) return ms;
    }
  return kRecheckFloorMs;
}

std::string transfer_name(const std::string &given, std::string_view link) {
  if (!given.empty()) return given;
  std::string dn = magnet_dn(link);
  return dn.empty() ? "this link" : dn;
}

std::string fetching_line(const std::string &name, long waited_ms) {
  // Whole minutes, rounded down: 119999 ms reads as 1 min.
  return "Premiumize is fetching " + name + "\u2026 " +
         std::to_string(waited_ms / 60000) + " min";
}

std::optional<FetchProgress> transfer_progress(Plugin &plugin,
                                          const std::string &settings,
                                          const std::string &transfer_id,
                                          const std::string &name) {
  const Outcome t = plugin.list(settings, TROV_PATH_UNFINISHED);
  JsonDoc d = t.rc == TROV_OK ? parse_json(t.text) : nullptr;
  std::size_t i, n;
  yyjson_val *row;
  // The macro runs zero times over a null root, which covers both a failed call and a body that
  // does not parse.
  yyjson_arr_foreach(d ? yyjson_doc_get_root(d.get()) : nullptr, i, n, row) {
    if (transfer_id.empty() ? get_str(row, "name") != name
                            : get_str(row, "transfer") != transfer_id)
      continue;
    FetchProgress p;
    p.status = get_str(row, "status");
    p.percent = get_int(row, "progress", -1);
    p.eta_s = get_int(row, "eta", -1);
    // A percentage above 100 is treated as unknown, which makes fetching_line fall back to the
    // minutes waited.
    if (p.percent > 100) p.percent = -1;
    return p;
  }
  return std::nullopt;
}

std::string fetching_line(const std::string &name, long waited_ms,
                          const std::optional<FetchProgress> &progress) {
  if (!progress || progress->percent < 0) return fetching_line(name, waited_ms);
  std::string line = "Premiumize is fetching " + name + ": " +
                     std::to_string(progress->percent) + " %";
  // Minutes are rounded up, so 61 s gives (61 + 59) / 60 = 2. An eta of -1 matches neither branch
  // and adds nothing.
  if (progress->eta_s >= 60)
    line += ", about " + std::to_string((progress->eta_s + 59) / 60) +
            " min left";
  else if (progress->eta_s >= 0)
    line += ", less than a minute left";
  if (!progress->status.empty() && progress->status != "running")
    line += " (" + progress->status + ")";
  return line;
}

std::string episode_code(int season, int episode) {
  // Two digits is a minimum width; 32 bytes hold even two full-length negative ints.
  char code[32];
  std::snprintf(code, sizeof code, "S%02dE%02d", season, episode);
  return code;
}

std::string episode_span(const std::vector<EpisodeNumber> &episodes) {
  if (episodes.empty()) return "";
  const auto order = [](const EpisodeNumber &a, const EpisodeNumber &b) {
    return std::tie(a.season, a.episode) < std::tie(b.season, b.episode);
  };
  // Finds both ends in one pass without reordering the caller's list. The empty case has to return
  // earlier, since the iterators are dereferenced below.
  const auto [first, last] =
      std::minmax_element(episodes.begin(), episodes.end(), order);
  const std::string a = episode_code(first->season, first->episode);
  const std::string b = episode_code(last->season, last->episode);
  return a == b ? a : a + " to " + b;
}

std::string transfer_folder(Plugin &plugin, const std::string &settings,
                            const std::string &transfer_id,
                            const std::string &name) {
  // By id through the listing that carries the transfers' own ids.
  const Outcome t =
      plugin.list(settings, transfer_id.empty() ? TROV_PATH_TRANSFERS
                                                : TROV_PATH_TRANSFER_IDS);
  JsonDoc td = t.rc == TROV_OK ? parse_json(t.text) : nullptr;
  std::size_t i, n;
  yyjson_val *row;
  yyjson_arr_foreach(td ? yyjson_doc_get_root(td.get()) : nullptr, i, n, row) {
    // A file row may match the name too, but only a folder's id can be listed by pack_episodes.
    if (!get_true(row, "folder")) continue;
    if (transfer_id.empty() ? get_str(row, "name") == name
                            : get_str(row, "transfer") == transfer_id)
      return get_str(row, "id");
  }
  return "";
}

std::string pack_episodes(Plugin &plugin, const std::string &settings,
                          const std::string &transfer_id,
                          const std::string &name) {
  const std::string folder =
      transfer_folder(plugin, settings, transfer_id, name);
  if (folder.empty()) return "";
  const Outcome f = plugin.list(settings, folder);
  JsonDoc fd = f.rc == TROV_OK ? parse_json(f.text) : nullptr;
  std::size_t i, n;
  yyjson_val *row;
  std::vector<EpisodeNumber> episodes;
  yyjson_arr_foreach(fd ? yyjson_doc_get_root(fd.get()) : nullptr, i, n, row) {
    EpisodeNumber e;
    const std::string file = get_str(row, "name");
    // Only files directly in the folder count; subfolders are not entered. Names without a
    // recognised episode are left out.
    if (!get_true(row, "folder") &&
        plugin.season_episode(file.c_str(), &e.season, &e.episode))
      episodes.push_back(e);
  }
  return episode_span(episodes);
}

bool has_instant(const std::string &answer) {
  JsonDoc d = parse_json(answer);
  // The key's presence is enough; its value is not looked at.
  return d &&
         yyjson_obj_get(yyjson_doc_get_root(d.get()), "InstantURL") != nullptr;
}

Outcome wait_for_instant(Plugin &plugin, const std::string &settings,
                         const std::string &config, long minutes, long pause_ms,
                         const std::function<bool()> &stopped,
                         const std::function<bool(long)> &tick) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so a change of the system time neither shortens nor extends the wait.
  const auto start = Clock::now();
  const auto waited = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                              start)
            .count());
  };
  const long limit_ms = minutes * 60000;
  // What the caller gets when the wait ends before the first download: success with no instant
  // file.
  Outcome o;
  o.rc = TROV_OK;
  o.text = "{}";
  for (;;) {
    if (!tick(waited())) return o;
    // The pause, cut short when the time is up or the viewer stops.
    for (long slept = 0; slept < pause_ms; slept += kStepMs) {
      if (stopped() || waited() >= limit_ms) return o;
      std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    // Catches a stop raised during the last slice, before another request goes out.
    if (stopped()) return o;
    // Writes are allowed for this one call only, since adding the link changes the account.
    plugin.allow_writes(true);
    o = plugin.download(settings, config);
    plugin.allow_writes(false);
    // Any failure ends the wait, a rate limit included; a success without an instant file goes
    // round again.
    if (o.rc != TROV_OK || has_instant(o.text)) return o;
  }
}

}  // namespace lvpm_tool
