// pz_resolve.h: turns one of our addresses into what a player should open,
// through the library and a libcurl transport. Used by one thread at a
// time (a plug-in's worker, or the thread a player opens the address on);
// interrupt() may be called from any thread.
#ifndef LVPM_TOOLS_RESOLVE_PZ_RESOLVE_H
#define LVPM_TOOLS_RESOLVE_PZ_RESOLVE_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "curl_io.h"
#include "plugin.h"
#include "pz_core.h"
#include "text.h"

namespace pz {

// What the player is to open instead of the URL it was given: a web link
// to play, or a listing to show as a playlist.
struct Opening {
  bool ok = false;
  std::string open;  // the http(s) URL to play; empty for a listing
  std::string title;
  std::vector<Track> subs;
  std::vector<Entry> entries;  // a listing's playlist, in order
  bool listing = false;
  int start = -1;       // a playlist: the entry to begin with, if not the first
  bool choose = false;  // a playlist the viewer chooses from before playing
  std::string message;  // on failure: one line, without the key
  int rc = 0;           // on failure: the library's result code, if any
  std::string warning;  // "" or one line to show besides, once
};

// How a host names its settings in messages, and itself to the service.
struct HostWords {
  std::string agent;         // the User-Agent's product: "pz-mpv"
  std::string option;        // what precedes an option's name: "pz-"
  std::string option_kind;   // what the player calls them: "script option"
  std::string allow_writes;  // the setting that allows adding links, in full
};

// Told what the resolve in progress is waiting for, on the resolving
// thread: a line such as "Premiumize is fetching NAME… 2 min".
using Status = std::function<void(const std::string &)>;

class Resolver {
 public:
  // plugin_paths: where to look for the library when pz-plugin is not set.
  // cancel: raised by the event loop to end the resolve in progress.
  Resolver(std::vector<std::string> plugin_paths,
           const std::atomic<bool> *cancel, HostWords words, Status status);
  ~Resolver();
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;

  Opening resolve(const Target &t, const Options &o);

  // Ends the request in progress at once (the cancel flag is raised).
  void interrupt();

  // What a listing made earlier said of one of its entries, so that
  // opening it needs no request to tell its kind (and none at all for a
  // file with its link).
  void remember(const Entry &e);

  // Whether the entries of the listings this resolver makes are remembered
  // (the default): a host whose resolver lives for one address only, as
  // VLC's does, has no later opening to spare a request for.
  void remember_listings(bool on) { remember_listings_ = on; }

  // Every copy of the key the plug-in knows of, masked in s.
  std::string scrub(std::string s) const;

  // What a player shows of an opening that failed ("failed" when it says
  // nothing), and of its warning: one line each, without the key.
  std::string failure_line(const Opening &o) const;
  std::string warning_line(const Opening &o) const;

 private:
  struct Known {
    bool folder = false;
    std::string title, link;
    std::vector<Track> subs;
  };
  // What listings said of their entries, by item id, packed: each entry's
  // texts lie one after another in blocks that never move, and the index
  // holds views of the ids. A map of strings held about 300 bytes an
  // entry, a sixth of mpv's peak at 100,000 entries.
  class KnownTable {
   public:
    void put(std::string_view id, const Known &k);
    std::optional<Known> find(std::string_view id) const;
    std::size_t size() const { return index_.size(); }
    void clear();

   private:
    char *room(std::size_t n);
    std::vector<std::unique_ptr<char[]>> blocks_;
    char *free_ = nullptr;  // the last block's first free byte
    std::size_t left_ = 0;  // and how many follow it
    std::unordered_map<std::string_view, const char *> index_;
  };

  std::string set_up(const Options &o);
  Opening open(const Target &t, const Options &o);
  Opening list(const std::string &path, const std::string &what);
  Opening playlist(std::vector<Entry> entries, int start);
  Opening item(const std::string &id);
  Opening file_else_folder(const std::string &id);
  Opening stream(const std::string &id, const std::string &title);
  Opening add(const std::string &link, const Options &o);
  // The transfer a download added: its id as the service gave it ("" when
  // the account already held the content) and its name as given.
  struct Added {
    std::string id, name;
  };
  Opening from_pack(const std::string &instant_url,
                    const std::string &instant_name, const Added &added,
                    const Options &o);
  // The transfer's folder as a playlist; with_subtitles, with the files of
  // its first few subtitle folders.
  std::optional<std::vector<Entry>> transfer_entries(const Added &added,
                                                     bool with_subtitles);
  // "this pack has no S02E09 (it holds S02E01 to S02E08)".
  Opening lacking(const Options &o, const std::string &held) const;
  Opening failed(std::string why) const;
  Opening failed(const lvpm_tool::Outcome &r) const;
  // Whether the player may fetch url: not on a loopback, link-local or
  // private address, unless on the host of the API root given.
  bool may_fetch(const std::string &url) const;
  // Whether play() refuses url before anything is asked: no web link, an
  // address the player may not fetch, or one that holds the key.
  bool refuses(const std::string &url) const;
  Opening play(const std::string &url, const std::string &title,
               const std::vector<Track> &subs) const;
  // The address each of urls ends at once its redirects are followed and
  // checked (see CurlTransport::final_urls); nothing, with (*whys)[i] set,
  // where one is refused.
  std::vector<std::optional<std::string>> where_they_lead(
      const std::vector<std::string> &urls,
      std::vector<std::string> *whys) const;
  SeasonEpisode recogniser() const;

  std::vector<std::string> plugin_paths_;
  HostWords words_;
  const std::atomic<bool> *cancel_;
  std::unique_ptr<lvpm_tool::CurlGlobal> curl_global_;
  std::unique_ptr<lvpm_tool::Plugin> plugin_;
  std::string transport_key_;  // the options the transport was made with
  std::mutex transport_mu_;    // guards transport_ against interrupt()
  std::unique_ptr<lvpm_tool::CurlTransport> transport_;
  Status status_;
  std::string settings_;
  std::string key_source_;  // where the key came from, for a refused key
  std::string base_url_, api_root_;  // messages name the address asked
  std::string api_host_;  // the host of pz-api-root, if given
  std::string warning_;   // to be shown with the next opening
  bool warned_ = false;
  lvpm_tool::Secrets secrets_;
  KnownTable known_;
  bool remember_listings_ = true;
};

}  // namespace pz

#endif  // LVPM_TOOLS_RESOLVE_PZ_RESOLVE_H
