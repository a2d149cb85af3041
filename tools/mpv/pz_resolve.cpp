// pz_resolve.cpp: the library's work behind each of our URLs.
#include "pz_resolve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "json_text.h"
#include "setup.h"
#include "trov.h"
#include "web_url.h"

namespace pz {
namespace {

// Turns one parsed target into an Opening: a web address to play, a playlist held in memory, or a
// failure with a one-line message. resolve() is the way in: set_up() readies the key, plug-in and
// transport, then open() passes the target to list(), item() or add(), and a web link found on the
// way goes out through play(). list() records its entries in known_, so that a later item() need
// not find out what an id stands for. interrupt() may come from another thread, so the transport
// is replaced and dropped only under transport_mu_.
constexpr std::size_t kMaxKnown = 100000;
constexpr std::string_view kMemory = "memory://";

// The key, or nothing with *why set, from the same sources as lvpm's and in
// the same order: pz-api-key-file, the environment, the key lvpm login
// kept. *warning says when others may read the file it came from.
std::optional<lvpm_tool::Key> load_key(const Options &o, std::string *why,
                                       std::string *warning) {
  return lvpm_tool::key_from_usual_sources(
      o.key_file, "set the script option pz-api-key-file", why, warning);
}

// ok tells an empty array (true, no rows) from an answer that was no array at all, so that list()
// can report the two differently.
struct Listed {
  std::vector<Row> rows;
  bool ok = false;
};

// The rows of the listing in *json, which is read in place (and is no
// longer the listing afterwards).
Listed rows_of(std::string *json) {
  Listed l;
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json_in_place(json);
  yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
  // A failed parse leaves arr null, which yyjson_is_arr() also answers with false, so both cases
  // return with ok unset.
  if (!yyjson_is_arr(arr)) return l;
  l.rows.reserve(yyjson_arr_size(arr));
  std::size_t i, n;
  yyjson_val *e;
  yyjson_arr_foreach(arr, i, n, e) {
    Row r;
    r.name = lvpm_tool::get_str(e, "name");
    r.id = lvpm_tool::get_str(e, "id");
    // Root entries carry no id; their path is what list takes next.
    if (r.id.empty()) r.id = lvpm_tool::get_str(e, "path");
    r.locator = lvpm_tool::get_str(e, "locator");
    r.folder = lvpm_tool::get_true(e, "folder");
    l.rows.push_back(std::move(r));
  }
  l.ok = true;
  return l;
}

}  // namespace

Resolver::Resolver(std::vector<std::string> plugin_paths,
                   const std::atomic<bool> *cancel)
    : plugin_paths_(std::move(plugin_paths)), cancel_(cancel) {}

// The transport goes under the lock, so a concurrent interrupt() finds it either whole or null.
// curl_global_ is left to the members' own destruction, which runs after this body, so libcurl
// stays initialised until the transport is gone.
Resolver::~Resolver() {
  {
    std::lock_guard<std::mutex> lock(transport_mu_);
    transport_.reset();
  }
  plugin_.reset();
}

// Does nothing before set_up() has made a transport. The lock guards the pointer and is not held
// during a request, so this call can reach one in progress.
void Resolver::interrupt() {
  std::lock_guard<std::mutex> lock(transport_mu_);
  if (transport_) transport_->interrupt();
}

std::string Resolver::scrub(std::string s) const {
  return secrets_.scrub(std::move(s));
}

// Secrets are removed before the text is folded to one line. The code set here is a default;
// stream() overwrites it with the library's own, which item() needs to see.
Opening Resolver::failed(std::string why) const {
  Opening o;
  o.rc = TROV_E_CONFIG;
  o.message = one_line(scrub(std::move(why)));
  return o;
}

// A bad main address fails the whole opening, while a subtitle address that breaks the same rules
// is just left out. The refusals name the title and never the address.
Opening Resolver::play(const std::string &url, const std::string &title,
                       const std::vector<std::string> &subs) const {
  const std::string what = title.empty() ? std::string("this item") : title;
  if (!is_http_url(url))
    return failed("the service gave no http or https address for " + what);
  if (!may_fetch(url))
    return failed("the service's link for " + what +
                  " leads to a loopback, link-local or private address; not "
                  "opened");
  Opening o;
  o.ok = true;
  o.open = url;
  o.title = one_line(scrub(title));
  for (const std::string &s : subs)
    if (is_http_url(s) && may_fetch(s)) o.subs.push_back(s);
  return o;
}

// The exception needs a configured API root: with api_host_ empty, a private address is refused
// whatever its host.
bool Resolver::may_fetch(const std::string &url) const {
  // A local stand-in of the service serves its files from its own host; no
  // link may lead anywhere else on this machine or its networks.
  return !lvpm_tool::links_to_private_address(url) ||
         (!api_host_.empty() &&
          lvpm_tool::same_host(lvpm_tool::url_host(url), api_host_));
}

// Everything the first of our URLs needs: the library, libcurl, the key and
// a transport for the options now in force.
std::string Resolver::set_up(const Options &o) {
  std::string why;
  std::string warning;
  const auto key = load_key(o, &why, &warning);
  if (!key) return why;
  // Registered before any later step can fail, so that messages built from here on have the key
  // scrubbed.
  secrets_.add(key->text);
  if (!warning.empty() && !warned_) {
    warning_ = warning;  // told once, as lvpm tells it
    warned_ = true;
  }

  if (!o.api_root.empty()) {
    const std::string bad = lvpm_tool::check_api_root(o.api_root);
    if (!bad.empty()) return "pz-api-root: " + bad;
  }
  // Set again on each call, so may_fetch() follows the API root now in force.
  api_host_ = o.api_root.empty() ? "" : lvpm_tool::url_host(o.api_root);
  // Loaded once and then kept: a different pz-plugin in a later call has no effect on this
  // Resolver. A path the user names replaces the search list instead of joining it.
  if (!plugin_) {
    std::vector<std::string> paths = plugin_paths_;
    if (!o.plugin.empty()) paths = {o.plugin};
    plugin_ = lvpm_tool::Plugin::open_first(paths, &why);
    if (!plugin_)
      return o.plugin.empty() ? why + "; name it with pz-plugin=PATH" : why;
  }
  const auto settings = lvpm_tool::settings_json(*plugin_, key->text);
  if (!settings) return "the API key is not valid UTF-8 text";
  settings_ = *settings;
  if (!curl_global_) {
    curl_global_ = std::make_unique<lvpm_tool::CurlGlobal>();
    // A failed initialisation is dropped again, so the next call retries it instead of taking the
    // non-null pointer for success.
    if (!curl_global_->ok()) {
      curl_global_.reset();
      return "libcurl could not be initialised";
    }
  }
  // Joins the options that shape the transport, so one comparison shows whether any changed. The
  // line breaks keep neighbours apart: without them "a" with "bc" would equal "ab" with "c".
  const std::string tkey = o.api_root + '\n' + o.cacert + '\n' +
                           std::to_string(o.timeout_s) + '\n' +
                           std::to_string(o.max_answer_mib);
  if (!transport_ || tkey != transport_key_) {
    std::optional<std::size_t> mib;
    // Zero means no limit was given; mib then stays empty rather than becoming a limit of zero.
    if (o.max_answer_mib != 0) mib = o.max_answer_mib;
    lvpm_tool::CurlOptions c = lvpm_tool::curl_options(
        *plugin_, {std::string("pz-mpv/") + plugin_->version(), o.api_root,
                   o.cacert, o.timeout_s, mib, "pz-max-answer"});
    // Connecting may use up the whole timeout, with no shorter limit of its own.
    c.connect_timeout_ms = c.total_timeout_ms;
    // A wait for a retry would outlast the timeout the user asked for.
    c.get_retries = 0;
    c.cancel = cancel_;
    auto t = std::make_unique<lvpm_tool::CurlTransport>(std::move(c));
    // The plug-in gets the new transport's io before the assignment below destroys the old
    // transport, so it is not left with the io of a dead one.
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
  // If this fails, a warning already stored stays in warning_ and goes out with the next call that
  // gets past set_up().
  if (std::string why = set_up(o); !why.empty()) return failed(why);
  Opening opening = open(t, o);
  // The exchange empties warning_, so later openings do not repeat it.
  opening.warning = one_line(std::exchange(warning_, std::string()));
  return opening;
}

Opening Resolver::open(const Target &t, const Options &o) {
  switch (t.kind) {
    case Target::kRoot: return list("", "the account");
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
  if (r.rc != TROV_OK) return failed(r.text);
  const Listed l = rows_of(&r.text);
  // The rows are built by now, so the answer's buffer is let go before the playlist is made.
  r.text = std::string();
  if (!l.ok) return failed("the plug-in's answer is not a JSON array");
  SeasonEpisode order;
  if (!path.empty())  // the root's two folders keep their order
    order = [this](const std::string &n, int *s, int *e) {
      return plugin_->season_episode(n.c_str(), s, e);
    };
  std::vector<Entry> entries = build_playlist(l.rows, order);
  // Cleaned here, before the titles are copied into both known_ and the playlist.
  for (Entry &e : entries) e.title = scrub(std::move(e.title));
  if (entries.empty()) return failed("nothing to play in " + what);
  // Checked before adding, so one long listing may pass the limit until the next call clears the
  // map. From item(), what can refer to a title stored in known_, so it must not be used after
  // this point.
  if (known_.size() > kMaxKnown) known_.clear();
  for (const Entry &e : entries) {
    const std::string id = e.url.substr(std::strlen("pz://"));
    if (!is_item_id(id)) continue;
    known_[id] = Known{e.folder, e.title, e.link, e.subs};
  }
  Opening o;
  o.ok = true;
  o.open = std::string(kMemory) + m3u(entries);
  return o;
}

Opening Resolver::stream(const std::string &id, const std::string &title) {
  // The writer does the JSON quoting, so an id is never pasted into the text raw.
  const auto entry = lvpm_tool::JsonWriter().str("locator", id).text();
  if (!entry) return failed("out of memory");
  const lvpm_tool::Outcome r = plugin_->stream_url(settings_, *entry);
  if (r.rc != TROV_OK) {
    Opening o = failed(r.text);
    // Keeps the library's code, by which item() tells "not found" from other failures.
    o.rc = r.rc;
    return o;
  }
  lvpm_tool::JsonDoc d = lvpm_tool::parse_json(r.text);
  yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
  std::string name = lvpm_tool::get_str(root, "name");
  if (name.empty()) name = title;
  return play(lvpm_tool::get_str(root, "url"), name, {});
}

// A remembered entry takes the shortest way: a folder is listed, a stored link is played without
// asking the service, and the rest need stream().
Opening Resolver::item(const std::string &id) {
  const auto k = known_.find(id);
  if (k != known_.end()) {
    const Known &kn = k->second;
    if (kn.folder) return list(id, kn.title);
    if (!kn.link.empty()) return play(kn.link, kn.title, kn.subs);
    return stream(id, kn.title);
  }
  // A transfer's id names its folder; a cloud id may be either: a file is
  // asked for first, since a folder has no link.
  if (id[0] == 't') return list(id, id);
  Opening file = stream(id, "");
  // Only "not found" leads to the folder attempt; a network or key error is returned at once
  // instead of causing a second request.
  if (file.ok || file.rc != TROV_E_NOTFOUND) return file;
  Opening folder = list(id, id);
  // When both attempts fail, the file's error is the one reported.
  return folder.ok ? folder : file;
}

Opening Resolver::add(const std::string &link, const Options &o) {
  if (!o.allow_writes)
    return failed("adding " + std::string(link.rfind("magnet:", 0) == 0
                                              ? "a magnet link"
                                              : "a link") +
                  " writes to your Premiumize account; allow it with "
                  "--script-opts=pz-allow-writes=yes");
  lvpm_tool::JsonWriter cfg;
  // Season 2 with episode 5 sends FullSeason true, Season 2 and Episode 5; season 2 alone sends
  // FullSeason false and Season 2. A number of zero counts as not given and is left out.
  cfg.str("Link", link)
      .boolean("FullSeason", o.episode > 0)
      .boolean("KeepInstantOnly", o.keep_instant_only);
  if (o.season > 0) cfg.integer("Season", o.season);
  if (o.episode > 0) cfg.integer("Episode", o.episode);
  const auto config = cfg.text();
  if (!config) return failed("the link is not valid UTF-8 text");
  // Writing is switched on for this one call and off again before the result is looked at, so the
  // failure return below leaves it off too.
  plugin_->allow_writes(true);
  const lvpm_tool::Outcome r = plugin_->download(settings_, *config);
  plugin_->allow_writes(false);
  if (r.rc != TROV_OK) return failed(r.text);

  lvpm_tool::JsonDoc d = lvpm_tool::parse_json(r.text);
  yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
  // The key's presence decides, not its value: an unusable InstantURL is refused by play() and not
  // reported as a transfer.
  if (yyjson_obj_get(root, "InstantURL") != nullptr)
    return play(lvpm_tool::get_str(root, "InstantURL"),
                lvpm_tool::get_str(root, "InstantName"), {});
  // Not instant: the answer is the transfer the service made, if any.
  const std::string tid = lvpm_tool::get_str(root, "id");
  const std::string tname = lvpm_tool::get_str(root, "name");
  std::string where;
  if (tid.empty())
    where = "it was already among your transfers";
  else if (o.keep_instant_only)
    where = "the transfer " + (tname.empty() ? "" : tname + " ") + "(id " +
            tid + ") was removed again, as pz-keep-instant-only asks";
  else
    where = "it is downloading as the transfer " +
            (tname.empty() ? "" : tname + " ") + "(id " + tid +
            "); open pz://transfers once it has finished";
  std::string what = "this link";
  if (o.episode > 0)
    what = "season " + std::to_string(o.season) + " episode " +
           std::to_string(o.episode) + " of this link";
  // Not ok even when a transfer was made, since there is nothing to play yet; the message is how
  // the user learns what became of it.
  return failed("the service cannot play " + what +
                " at once (not instantly available); " + where);
}

}  // namespace pz
