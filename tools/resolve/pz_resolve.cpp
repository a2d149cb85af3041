// pz_resolve.cpp: the library's work behind each of our URLs.
#include "pz_resolve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include "fetch.h"
#include "json_text.h"
#include "setup.h"
#include "trov.h"
#include "web_url.h"

namespace pz {
namespace {

constexpr std::size_t kMaxKnown = 100000;
// Subtitle folders ("Subs") of one pack that are listed; each costs a
// request before the pack plays.
constexpr std::size_t kMaxSubtitleFolders = 4;
// Links whose redirects are followed at once, each on a thread and a
// connection of its own.
constexpr std::size_t kParallelChecks = 8;
// Where a viewer sees how far a transfer is: the players list finished
// transfers only, as folders to play.
constexpr const char *kProgressShown = "lvpm ls unfinished shows how far it is";

// The key, or nothing with *why set: the one a settings screen holds, else
// from the same sources as lvpm's and in the same order: the key file
// option, the environment, the key lvpm login kept. *warning says when
// others may read the file it came from.
std::optional<lvpm_tool::Key> load_key(const Options &o, const HostWords &w,
                                       std::string *why, std::string *warning) {
  if (!o.api_key.empty()) {
    std::string key = lvpm_tool::trim(o.api_key);
    if (!key.empty()) return lvpm_tool::Key{std::move(key), "the settings"};
  }
  return lvpm_tool::key_from_usual_sources(
      o.key_file, "set the " + w.option_kind + " " + w.option + "api-key-file",
      why, warning);
}

struct Listed {
  std::vector<RowView> rows;
  bool ok = false;
};

// The rows of the listing in *json, which is read in place (and is no
// longer the listing afterwards): views into *json, which must outlive
// them and stay unchanged.
Listed rows_of(std::string *json) {
  Listed l;
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json_in_place(json);
  yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
  if (!yyjson_is_arr(arr)) return l;
  l.rows.reserve(yyjson_arr_size(arr));
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    RowView r;
    r.name = lvpm_tool::get_view(e, "name");
    r.id = lvpm_tool::get_view(e, "id");
    // Root entries carry no id; their path is what list takes next.
    if (r.id.empty()) r.id = lvpm_tool::get_view(e, "path");
    r.locator = lvpm_tool::get_view(e, "locator");
    r.folder = lvpm_tool::get_true(e, "folder");
    if (yyjson_val *size = yyjson_obj_get(e, "size"); yyjson_is_int(size))
      r.size = yyjson_get_sint(size);
    l.rows.push_back(r);
  }
  l.ok = true;
  return l;
}

}  // namespace

Resolver::Resolver(std::vector<std::string> plugin_paths,
                   const std::atomic<bool> *cancel, HostWords words,
                   Status status)
    : plugin_paths_(std::move(plugin_paths)),
      words_(std::move(words)),
      cancel_(cancel),
      status_(std::move(status)) {}

Resolver::~Resolver() {
  {
    std::lock_guard<std::mutex> lock(transport_mu_);
    transport_.reset();
  }
  plugin_.reset();
}

void Resolver::remember(const Entry &e) {
  const std::string id = e.url.substr(std::strlen("pz://"));
  if (!is_item_id(id)) return;
  if (known_.size() > kMaxKnown) known_.clear();
  known_.put(id, Known{e.folder, e.title, e.link, e.subs});
}

namespace {

constexpr std::size_t kKnownBlock = std::size_t{1} << 20;

// A packed text: its length in four bytes, then its bytes.
std::size_t packed_size(std::string_view s) { return 4 + s.size(); }

char *pack(char *at, std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  std::memcpy(at, &n, 4);
  std::memcpy(at + 4, s.data(), s.size());
  return at + 4 + s.size();
}

std::string_view unpack(const char **at) {
  std::uint32_t n = 0;
  std::memcpy(&n, *at, 4);
  const std::string_view s(*at + 4, n);
  *at += 4 + n;
  return s;
}

}  // namespace

char *Resolver::KnownTable::room(std::size_t n) {
  if (n > left_) {
    const std::size_t size = std::max(n, kKnownBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char *at = free_;
  free_ += n;
  left_ -= n;
  return at;
}

void Resolver::KnownTable::put(std::string_view id, const Known &k) {
  std::size_t n = 1 + packed_size(id) + packed_size(k.title) +
                  packed_size(k.link) + 4;
  for (const Track &t : k.subs)
    n += packed_size(t.url) + packed_size(t.title) + packed_size(t.lang);
  // Lengths are kept in four bytes; an entry beyond them is asked for again
  // when it opens.
  if (n > std::numeric_limits<std::uint32_t>::max()) return;
  char *const start = room(n);
  char *at = pack(start, id);
  *at++ = k.folder ? 1 : 0;
  at = pack(at, k.title);
  at = pack(at, k.link);
  const auto subs = static_cast<std::uint32_t>(k.subs.size());
  std::memcpy(at, &subs, 4);
  at += 4;
  for (const Track &t : k.subs) {
    at = pack(at, t.url);
    at = pack(at, t.title);
    at = pack(at, t.lang);
  }
  // The view of the id is the newest entry's own; a former one's texts
  // stay in their block until the table is cleared.
  const std::string_view key(start + 4, id.size());
  index_.erase(key);
  index_.emplace(key, start);
}

std::optional<Resolver::Known> Resolver::KnownTable::find(
    std::string_view id) const {
  const auto hit = index_.find(id);
  if (hit == index_.end()) return std::nullopt;
  const char *at = hit->second;
  unpack(&at);
  Known k;
  k.folder = *at++ != 0;
  k.title = unpack(&at);
  k.link = unpack(&at);
  std::uint32_t subs = 0;
  std::memcpy(&subs, at, 4);
  at += 4;
  k.subs.reserve(subs);
  for (std::uint32_t i = 0; i < subs; ++i) {
    Track t;
    t.url = unpack(&at);
    t.title = unpack(&at);
    t.lang = unpack(&at);
    k.subs.push_back(std::move(t));
  }
  return k;
}

void Resolver::KnownTable::clear() {
  index_.clear();
  blocks_.clear();
  free_ = nullptr;
  left_ = 0;
}

void Resolver::interrupt() {
  std::lock_guard<std::mutex> lock(transport_mu_);
  if (transport_) transport_->interrupt();
}

std::string Resolver::scrub(std::string s) const {
  return secrets_.scrub(std::move(s));
}

std::string Resolver::failure_line(const Opening &o) const {
  return one_line(scrub(o.message.empty() ? "failed" : o.message));
}

std::string Resolver::warning_line(const Opening &o) const {
  return one_line(scrub(o.warning));
}

Opening Resolver::failed(std::string why) const {
  // With pz-api-root the requests went there, not to the service.
  if (!api_root_.empty() && !base_url_.empty())
    for (std::size_t at = why.find(base_url_); at != std::string::npos;
         at = why.find(base_url_, at + api_root_.size()))
      why.replace(at, base_url_.size(), api_root_);
  Opening o;
  o.rc = TROV_E_CONFIG;
  o.message = one_line(scrub(std::move(why)));
  return o;
}

Opening Resolver::failed(const lvpm_tool::Outcome &r) const {
  Opening o = failed(lvpm_tool::failure_text(r.rc, r.text, key_source_));
  o.rc = r.rc;
  return o;
}

Opening Resolver::play(const std::string &url, const std::string &title,
                       const std::vector<Track> &subs) const {
  const std::string what = title.empty() ? std::string("this item") : title;
  if (!is_http_url(url))
    return failed("the service gave no http or https address for " + what);
  if (!may_fetch(url))
    return failed("the service's link for " + what +
                  " leads to a loopback, link-local or private address; not "
                  "opened");
  // The player would write it into its log.
  if (scrub(url) != url)
    return failed("the service's link for " + what + " holds the API key");
  std::vector<Track> tracks;
  for (const Track &s : attached_tracks(subs))
    if (!refuses(s.url)) tracks.push_back(s);
  std::vector<std::string> links = {url};
  for (const Track &s : tracks) links.push_back(s.url);
  std::vector<std::string> whys;
  std::vector<std::optional<std::string>> leads = where_they_lead(links, &whys);
  if (!leads[0])
    return failed("the service's link for " + what + ": " + whys[0] +
                  "; not opened");
  Opening o;
  o.ok = true;
  o.open = std::move(*leads[0]);
  o.title = one_line(scrub(title));
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (leads[i + 1]) {
      o.subs.push_back(tracks[i]);
      o.subs.back().url = std::move(*leads[i + 1]);
    }
  return o;
}

std::vector<std::optional<std::string>> Resolver::where_they_lead(
    const std::vector<std::string> &urls, std::vector<std::string> *whys) const {
  // A player follows redirects without asking: each one is checked here,
  // with the rule that holds for the link itself, and the player is handed
  // the address they end at. The checks run on several threads at once.
  const auto hop_refusal = [this](const std::string &next) -> std::string {
    if (!is_http_url(next)) return "a redirect to an address that is not a web link";
    if (!may_fetch(next))
      return "a redirect to a loopback, link-local or private address";
    if (scrub(next) != next) return "a redirect that holds the API key";
    return "";
  };
  std::vector<std::optional<std::string>> leads =
      transport_->final_urls(urls, hop_refusal, whys, kParallelChecks);
  for (std::string &why : *whys) why = scrub(std::move(why));
  return leads;
}

bool Resolver::refuses(const std::string &url) const {
  return !is_http_url(url) || !may_fetch(url) || scrub(url) != url;
}

bool Resolver::may_fetch(const std::string &url) const {
  return lvpm_tool::may_fetch_link(url, api_host_);
}

SeasonEpisode Resolver::recogniser() const {
  return [this](const std::string &n, int *s, int *e) {
    return plugin_->season_episode(n.c_str(), s, e);
  };
}

// Everything the first of our URLs needs: the library, libcurl, the key and
// a transport for the options now in force.
std::string Resolver::set_up(const Options &o) {
  std::string why;
  std::string warning;
  const auto key = load_key(o, words_, &why, &warning);
  if (!key) return why;
  secrets_.add(key->text);
  key_source_ = key->source;
  if (!warning.empty() && !warned_) {
    warning_ = warning;  // told once, as lvpm tells it
    warned_ = true;
  }

  if (!o.api_root.empty()) {
    const std::string bad = lvpm_tool::check_api_root(o.api_root);
    if (!bad.empty()) return words_.option + "api-root: " + bad;
  }
  api_host_ = o.api_root.empty() ? "" : lvpm_tool::url_host(o.api_root);
  if (!plugin_) {
    std::vector<std::string> paths = plugin_paths_;
    if (!o.plugin.empty()) paths = {o.plugin};
    plugin_ = lvpm_tool::Plugin::open_first(paths, &why);
    if (!plugin_)
      return o.plugin.empty()
                 ? why + "; name it with " + words_.option + "plugin=PATH"
                 : why;
  }
  base_url_ = plugin_->base_url();
  api_root_ = o.api_root;
  if (!api_root_.empty() && api_root_.back() != '/') api_root_ += '/';
  const auto settings = lvpm_tool::settings_json(*plugin_, key->text);
  if (!settings) return "the API key is not valid UTF-8 text";
  settings_ = *settings;
  if (!curl_global_) {
    curl_global_ = std::make_unique<lvpm_tool::CurlGlobal>();
    if (!curl_global_->ok()) {
      curl_global_.reset();
      return "libcurl could not be initialised";
    }
  }
  const std::string tkey = o.api_root + '\n' + o.cacert + '\n' +
                           std::to_string(o.timeout_s) + '\n' +
                           std::to_string(o.max_answer_mib);
  if (!transport_ || tkey != transport_key_) {
    std::optional<std::size_t> mib;
    if (o.max_answer_mib != 0) mib = o.max_answer_mib;
    lvpm_tool::CurlOptions c = lvpm_tool::curl_options(
        *plugin_, {words_.agent + "/" + plugin_->version(), o.api_root,
                   o.cacert, o.timeout_s, mib, words_.option + "max-answer"});
    c.connect_timeout_ms = c.total_timeout_ms;
    // A 503 or a dropped connection is retried as lvpm retries it; a pause
    // that would outlast the timeout the user asked for is never taken.
    c.cancel = cancel_;
    auto t = std::make_unique<lvpm_tool::CurlTransport>(std::move(c));
    plugin_->set_io(t->io());
    std::lock_guard<std::mutex> lock(transport_mu_);
    transport_ = std::move(t);
    transport_key_ = tkey;
  }
  return "";
}

Opening Resolver::resolve(const Target &t, const Options &o) {
  if (t.kind == Target::kBad)
    return failed(
        "not an address this plug-in serves: use pz://ID, pz://files, "
        "pz://transfers, pz://, pz://add/LINK or a magnet link");
  if (std::string why = set_up(o); !why.empty()) return failed(why);
  Opening opening = open(t, o);
  opening.warning = one_line(std::exchange(warning_, std::string()));
  return opening;
}

Opening Resolver::open(const Target &t, const Options &o) {
  switch (t.kind) {
    case Target::kRoot: {
      Opening root = list("", "the account");
      root.choose = root.ok;
      return root;
    }
    case Target::kFiles: return list("files", "files");
    case Target::kTransfers: return list("transfers", "transfers");
    case Target::kItem: return item(t.arg);
    case Target::kAdd:
    case Target::kMagnet: return add(t.arg, o);
    case Target::kBad: break;
  }
  return failed("not an address this plug-in serves");
}

Opening Resolver::list(const std::string &path, const std::string &what) {
  lvpm_tool::Outcome r = plugin_->list(settings_, path);
  if (r.rc != TROV_OK) return failed(r);
  Listed l = rows_of(&r.text);
  if (!l.ok) return failed("the plug-in's answer is not a JSON array");
  // The root's two folders keep their order.
  std::vector<Entry> entries =
      build_playlist(l.rows, path.empty() ? SeasonEpisode() : recogniser());
  // Not held beside the entries while they are remembered and handed on.
  std::vector<RowView>().swap(l.rows);
  r.text = std::string();
  if (entries.empty())
    return failed("nothing to play in " + what +
                  ": it holds no video or audio files and no folders");
  return playlist(std::move(entries), -1);
}

Opening Resolver::playlist(std::vector<Entry> entries, int start) {
  for (Entry &e : entries) e.title = scrub(std::move(e.title));
  // The table holds kMaxKnown entries: of a longer playlist, those the
  // viewer reaches first (remembering every entry only for the table to be
  // emptied each kMaxKnown of them took a second at 1,000,000 entries and
  // kept the last ones, the furthest from where playing begins).
  const std::size_t first =
      entries.size() > kMaxKnown && start > 0
          ? std::min(static_cast<std::size_t>(start), entries.size())
          : 0;
  const std::size_t last =
      remember_listings_ ? std::min(entries.size(), first + kMaxKnown) : first;
  for (std::size_t i = first; i < last; ++i) remember(entries[i]);
  Opening o;
  o.ok = true;
  o.listing = true;
  o.entries = std::move(entries);
  o.start = start;
  return o;
}

Opening Resolver::stream(const std::string &id, const std::string &title) {
  const auto entry = lvpm_tool::JsonWriter().str("locator", id).text();
  if (!entry) return failed("out of memory");
  const lvpm_tool::Outcome r = plugin_->stream_url(settings_, *entry);
  if (r.rc != TROV_OK) return failed(r);
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json(r.text);
  yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
  std::string name = lvpm_tool::get_str(root, "name");
  if (name.empty()) name = title;
  return play(lvpm_tool::get_str(root, "url"), name, {});
}

Opening Resolver::item(const std::string &id) {
  if (const std::optional<Known> k = known_.find(id)) {
    const Known &kn = *k;
    if (kn.folder) return list(id, kn.title);
    if (!kn.link.empty()) return play(kn.link, kn.title, kn.subs);
    return stream(id, kn.title);
  }
  // A transfer's id names its folder.
  if (id[0] == 't') return list(id, id);
  return file_else_folder(id);
}

Opening Resolver::file_else_folder(const std::string &id) {
  // Nothing in a cloud id tells a file from a folder. The file is asked
  // for first (item/details), as most ids opened by hand are files; a
  // folder then costs one request more: folder/list, sent here after
  // item/details answered "not found".
  Opening file = stream(id, "");
  if (file.ok || file.rc != TROV_E_NOTFOUND) return file;
  Opening folder = list(id, id);
  return folder.ok ? folder : file;
}

namespace {

using lvpm_tool::episode_code;

// What a pack's episodes run from and to ("S02E01 to S02E08"); "" when
// it holds none.
std::string holds(const std::vector<Entry> &entries) {
  std::vector<lvpm_tool::EpisodeNumber> episodes;
  for (const Entry &e : entries)
    if (e.episode) episodes.push_back({e.season, e.number});
  return lvpm_tool::episode_span(episodes);
}

// The season every episode of a pack belongs to, when it holds two
// episodes or more and all of one season; else -1.
int only_season(const std::vector<Entry> &pack) {
  int season = -1, episodes = 0;
  for (const Entry &e : pack) {
    if (!e.episode) continue;
    if (season >= 0 && e.season != season) return -1;
    season = e.season;
    ++episodes;
  }
  return episodes >= 2 ? season : -1;
}

// The download answer's parts a viewer needs.
struct Answer {
  bool instant = false;
  std::string url, file;  // the instant file's link and name
  std::string name;       // the transfer's, as the service gave it
  std::string id;         // the transfer's, when this answer added it
};

Answer read_answer(const std::string &text) {
  Answer a;
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json(text);
  yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
  a.instant = yyjson_obj_get(root, "InstantURL") != nullptr;
  // An instant answer carries what was added as its Payload.
  yyjson_val *added = a.instant ? yyjson_obj_get(root, "Payload") : root;
  a.url = lvpm_tool::get_str(root, "InstantURL");
  a.file = lvpm_tool::get_str(root, "InstantName");
  a.name = lvpm_tool::get_str(added, "name");
  a.id = lvpm_tool::get_str(added, "id");
  return a;
}

}  // namespace

Opening Resolver::add(const std::string &link, const Options &o) {
  if (!o.allow_writes)
    return failed("adding " + std::string(link.rfind("magnet:", 0) == 0
                                              ? "a magnet link"
                                              : "a link") +
                  " writes to your Premiumize account; allow it with " +
                  words_.allow_writes);
  lvpm_tool::JsonWriter cfg;
  cfg.str("Link", link)
      .boolean("FullSeason", o.has_episode)
      .boolean("KeepInstantOnly", o.keep_instant_only);
  if (o.has_season) cfg.integer("Season", o.season);
  if (o.has_episode) cfg.integer("Episode", o.episode);
  const auto config = cfg.text();
  if (!config) return failed("the link is not valid UTF-8 text");
  plugin_->allow_writes(true);
  lvpm_tool::Outcome r = plugin_->download(settings_, *config);
  plugin_->allow_writes(false);
  if (r.rc != TROV_OK) return failed(r);
  Answer a = read_answer(r.text);
  // The checks while waiting answer "already added", without an id: the
  // transfer stays the one this first answer names.
  const Added added{a.id, lvpm_tool::transfer_name(a.name, link)};
  const std::string name = one_line(scrub(added.name));
  if (a.instant) return from_pack(a.url, a.file, added, o);

  // A pack the service holds, but without the episode asked for.
  const auto pack_lacks = [&]() -> std::optional<Opening> {
    if (!o.has_season || o.keep_instant_only) return std::nullopt;
    // Only its episodes count here: its subtitles are not listed again on
    // every check.
    const auto pack = transfer_entries(added, false);
    const std::string held = pack ? holds(*pack) : "";
    if (held.empty()) return std::nullopt;
    return lacking(o, held);
  };
  if (auto lacks = pack_lacks()) return *lacks;
  if (o.keep_instant_only && !a.id.empty())
    return failed("the service cannot play " + name +
                  " at once (not instantly available); the transfer was "
                  "removed again, as " + words_.option +
                  "keep-instant-only asks");
  if (o.wait_minutes > 0) {
    const long pause = lvpm_tool::recheck_pause_ms(o.api_root);
    bool first = true;  // the answer before the first pause was just read
    // The checks answer "already added", without an id: the first answer's
    // id is the one to follow.
    const std::string transfer_id = a.id, given = a.name.empty() ? name : a.name;
    r = lvpm_tool::wait_for_instant(
        *plugin_, settings_, *config, o.wait_minutes, pause,
        [this] { return cancel_->load(); },
        [&](long waited) {
          if (status_)
            status_(one_line(scrub(lvpm_tool::fetching_line(
                name, waited,
                lvpm_tool::transfer_progress(*plugin_, settings_, transfer_id,
                                             given)))));
          // Fetched, but without the episode: no use waiting on.
          return std::exchange(first, false) || !o.has_season || !pack_lacks();
        });
    if (status_) status_("");
    if (cancel_->load()) return failed("stopped waiting for " + name);
    if (r.rc != TROV_OK) return failed(r);
    a = read_answer(r.text);
    if (a.instant) return from_pack(a.url, a.file, added, o);
    if (auto lacks = pack_lacks()) return *lacks;
    return failed("Premiumize is still fetching " + name + " after " +
                  std::to_string(o.wait_minutes) + " min (" + kProgressShown +
                  "); open pz://transfers once it has finished");
  }
  return failed("the service cannot play " + name +
                " at once (not instantly available); it is fetching it as "
                "a transfer (" + kProgressShown + "): open pz://transfers "
                "once it has finished, or wait for it with " + words_.option +
                "wait=MINUTES");
}

std::optional<std::vector<Entry>> Resolver::transfer_entries(
    const Added &added, bool with_subtitles) {
  const std::string folder =
      lvpm_tool::transfer_folder(*plugin_, settings_, added.id, added.name);
  if (folder.empty()) return std::nullopt;
  // The texts the rows are views into; a deque, so that none moves as
  // more are listed.
  std::deque<std::string> texts;
  lvpm_tool::Outcome f = plugin_->list(settings_, folder);
  if (f.rc != TROV_OK) return std::nullopt;
  std::vector<RowView> rows = rows_of(&texts.emplace_back(std::move(f.text))).rows;
  // Releases often keep their subtitles in a folder of their own; its
  // files count as the pack's. A pack of many such folders costs a request
  // each before anything plays: the first few are enough.
  const std::size_t top = rows.size();
  std::size_t listed = 0;
  for (std::size_t i = 0; with_subtitles && i < top; ++i) {
    if (!rows[i].folder || !is_subtitle_folder(rows[i].name)) continue;
    if (listed++ == kMaxSubtitleFolders) break;
    lvpm_tool::Outcome sub = plugin_->list(settings_, std::string(rows[i].id));
    if (sub.rc != TROV_OK) continue;
    for (const RowView &r : rows_of(&texts.emplace_back(std::move(sub.text))).rows)
      if (!r.folder && is_subtitle(r.name)) rows.push_back(r);
  }
  return build_playlist(rows, recogniser());
}

Opening Resolver::lacking(const Options &o, const std::string &held) const {
  return failed("this pack has no " +
                (o.has_episode ? episode_code(o.season, o.episode)
                               : "season " + std::to_string(o.season)) +
                (held.empty() ? "" : " (it holds " + held + ")"));
}

// The instant file with what came beside it in the transfer's folder: its
// subtitles, or for a season the season's episodes as a playlist.
Opening Resolver::from_pack(const std::string &instant_url,
                            const std::string &instant_name,
                            const Added &added, const Options &o) {
  const auto pack = transfer_entries(added, true);
  if (!pack) return play(instant_url, instant_name, {});
  // The service's pick may be a link play() refuses where a duplicate of
  // the same file has one it takes: the duplicate plays instead.
  const auto takes = [this](const Entry &e) {
    return !e.link.empty() && !refuses(e.link);
  };
  if (!o.has_season && o.whole_pack) return playlist(*pack, -1);
  const int only = only_season(*pack);
  if (!o.has_season && only < 0) {
    const Entry *same = nullptr;
    for (const Entry &e : *pack)
      if (e.title == one_line(instant_name) &&
          (same == nullptr || (!takes(*same) && takes(e))))
        same = &e;
    if (same == nullptr) return play(instant_url, instant_name, {});
    return play(refuses(instant_url) && takes(*same) ? same->link : instant_url,
                instant_name, same->subs);
  }
  // A pack of one season is that season, from its first episode, even
  // when no season was asked for: its largest file is often the finale.
  const int wanted = o.has_season ? o.season : only;
  // An episode the pack holds twice plays from the copy whose link the
  // player may fetch; the other would only fail when its turn came.
  std::set<int> fetchable;
  for (const Entry &e : *pack)
    if (e.episode && e.season == wanted && takes(e)) fetchable.insert(e.number);
  std::vector<Entry> season;
  int start = -1;
  for (const Entry &e : *pack) {
    if (!e.episode || e.season != wanted) continue;
    if (!takes(e) && fetchable.count(e.number) != 0) continue;
    if (o.has_episode && e.number == o.episode && start < 0)
      start = static_cast<int>(season.size());
    season.push_back(e);
  }
  if (season.empty() || (o.has_episode && start < 0))
    return lacking(o, holds(*pack));
  return playlist(std::move(season), start);
}

}  // namespace pz
