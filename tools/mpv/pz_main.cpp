// pz_main.cpp: the mpv side of the plug-in. mpv runs mpv_open_cplugin on a
// thread of its own; it registers the on_load hook and hands every URL of
// ours to a worker thread, so that the event loop stays free to notice the
// user quitting while a request runs.
#include <dlfcn.h>
#include <mpv/client.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nesting.h"
#include "pz_core.h"
#include "pz_resolve.h"

extern "C" __attribute__((visibility("default"))) int mpv_open_cplugin(
    mpv_handle *h);

namespace pz {
namespace {

constexpr const char *kLibFile = HOST_PLUGIN_FILE;
// mpv tells a client nothing when playback is stopped or the player quits
// while an on_load hook holds the load, so playback-abort is looked at this
// often while a resolve runs; a result wakes the loop at once.
constexpr double kAbortLookSeconds = 0.05;
constexpr const char *kOsdMillis = "6000";
constexpr const char *kMemory = "memory://";

// The file mpv loaded this plug-in from, with every link resolved: mpv opens
// it through whatever path it found, such as a link in a scripts folder
// (/etc/mpv/scripts/pz.so -> /usr/lib/mpv-pz/pz.so), and the library lies
// relative to the plug-in's real place. Empty when it cannot be told.
std::string own_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&mpv_open_cplugin), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  const std::unique_ptr<char, decltype(&std::free)> real(
      realpath(info.dli_fname, nullptr), &std::free);
  return real ? std::string(real.get()) : std::string(info.dli_fname);
}

// Where the library may be, first match wins: beside the plug-in, where an
// install puts it, where the build tree has it, and last wherever the
// dynamic loader finds it.
std::vector<std::string> library_paths() {
  std::vector<std::string> paths;
  if (std::string dir = own_file(); !dir.empty()) {
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "./" : dir.substr(0, slash + 1);
    paths = lvpm_tool::paths_beside(
        dir, {kLibFile, PZ_LIBRARY_INSTALL_RELPATH, PZ_LIBRARY_RELPATH});
  }
  paths.emplace_back(kLibFile);
  return paths;
}

// One thread that resolves one URL at a time; it wakes the event loop
// (mpv_wakeup) when a result is ready to take.
class Worker {
 public:
  explicit Worker(mpv_handle *h)
      : h_(h), resolver_(library_paths(), &cancel_), thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    cancel();
    thread_.join();
  }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  void start(Target t, Options o) {
    cancel_.store(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_.emplace(Job{std::move(t), std::move(o)});
      result_.reset();
    }
    cv_.notify_all();
  }

  std::optional<Opening> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<Opening> r = std::move(result_);
    result_.reset();
    return r;
  }

  // Ends the job in progress; called again while it winds down, in case a
  // request began between the flag and the sockets being shut.
  void cancel() {
    cancel_.store(true);
    resolver_.interrupt();
  }

  std::string scrub(const std::string &s) const { return resolver_.scrub(s); }

 private:
  struct Job {
    Target target;
    Options options;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      Job job = std::move(*job_);
      job_.reset();
      lock.unlock();
      Opening o;
      try {
        o = resolver_.resolve(job.target, job.options);
      } catch (const std::bad_alloc &) {
        o.message = "out of memory";
      } catch (...) {
        o.message = "unexpected failure while resolving the address";
      }
      lock.lock();
      result_ = std::move(o);
      mpv_wakeup(h_);
    }
  }

  mpv_handle *h_;
  std::atomic<bool> cancel_{false};
  Resolver resolver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  std::optional<Opening> result_;
  bool quit_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

struct NodeFree {
  void operator()(mpv_node *n) const noexcept {
    mpv_free_node_contents(n);
    delete n;
  }
};

std::map<std::string, std::string> script_opts(mpv_handle *h) {
  std::map<std::string, std::string> out;
  std::unique_ptr<mpv_node, NodeFree> n(new mpv_node{});
  if (mpv_get_property(h, "script-opts", MPV_FORMAT_NODE, n.get()) < 0) {
    n->format = MPV_FORMAT_NONE;
    return out;
  }
  if (n->format != MPV_FORMAT_NODE_MAP || n->u.list == nullptr) return out;
  const mpv_node_list *l = n->u.list;
  for (int i = 0; i < l->num; ++i)
    if (l->values[i].format == MPV_FORMAT_STRING)
      out[l->keys[i]] = l->values[i].u.string;
  return out;
}

// path as mpv reads a path of its own: "~/" the home folder, "~~/" its
// configuration folder and the like; as given when mpv cannot expand it.
std::string expand_path(mpv_handle *h, const std::string &path) {
  if (path.empty() || path[0] != '~') return path;
  const char *cmd[] = {"expand-path", path.c_str(), nullptr};
  mpv_node out{};
  if (mpv_command_ret(h, cmd, &out) < 0) return path;
  std::string expanded =
      out.format == MPV_FORMAT_STRING && out.u.string != nullptr ? out.u.string
                                                                 : path;
  mpv_free_node_contents(&out);
  return expanded;
}

std::string get_string(mpv_handle *h, const char *name) {
  char *s = mpv_get_property_string(h, name);
  if (s == nullptr) return "";
  std::string out(s);
  mpv_free(s);
  return out;
}

bool playback_aborted(mpv_handle *h) {
  int flag = 0;
  // Unreadable means the player is going away.
  if (mpv_get_property(h, "playback-abort", MPV_FORMAT_FLAG, &flag) < 0)
    return true;
  return flag != 0;
}

void tell(mpv_handle *h, const std::string &text) {
  const std::string line = "[pz] " + text;
  const char *print[] = {"print-text", line.c_str(), nullptr};
  mpv_command(h, print);
  const char *osd[] = {"show-text", line.c_str(), kOsdMillis, nullptr};
  mpv_command(h, osd);
}

void set_string(mpv_handle *h, const char *name, const std::string &value) {
  mpv_set_property_string(h, name, value.c_str());
}

// A string list handed over as a node array, so no list separator inside a
// URL can split it.
void set_list(mpv_handle *h, const char *name,
              const std::vector<std::string> &values) {
  std::vector<mpv_node> items(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    items[i].format = MPV_FORMAT_STRING;
    items[i].u.string = const_cast<char *>(values[i].c_str());
  }
  mpv_node_list list{};
  list.num = static_cast<int>(items.size());
  list.values = items.data();
  mpv_node node{};
  node.format = MPV_FORMAT_NODE_ARRAY;
  node.u.list = &list;
  mpv_set_property(h, name, MPV_FORMAT_NODE, &node);
}

// A failed load must not fall through to mpv opening the text itself: a
// magnet link would be taken for a local file name. What is left has no
// protocol handler, so mpv ends the load with an error.
void refuse(mpv_handle *h, const std::string &url) {
  if (url.rfind("pz://", 0) != 0)
    set_string(h, "stream-open-filename", "pz://add/" + url);
}

// The same when even that text cannot be made (memory ran out): a constant
// that needs no allocation of ours and that no protocol handler takes.
void refuse_without_memory(mpv_handle *h) noexcept {
  mpv_set_property_string(h, "stream-open-filename", "pz://failed");
}

void apply(mpv_handle *h, const Opening &o, const Worker &w,
           const std::string &url) {
  if (!o.warning.empty()) {
    const std::string line = "[pz] warning: " + w.scrub(o.warning);
    const char *print[] = {"print-text", line.c_str(), nullptr};
    mpv_command(h, print);
  }
  if (!o.ok) {
    tell(h, w.scrub(o.message.empty() ? "failed" : o.message));
    refuse(h, url);
    return;
  }
  if (!o.title.empty())
    set_string(h, "file-local-options/force-media-title", o.title);
  if (!o.subs.empty()) set_list(h, "file-local-options/sub-files", o.subs);
  set_string(h, "stream-open-filename", o.open);
}

class Loop {
 public:
  explicit Loop(mpv_handle *h) : h_(h) {}
  ~Loop() {
    if (pending_) mpv_hook_continue(h_, *pending_);
  }

  // Waits for mpv's events and the worker's wake-ups alike; idle, it
  // blocks until one comes.
  int run() {
    if (mpv_hook_add(h_, 0, "on_load", 50) < 0) return -1;
    for (;;) {
      mpv_event *e = mpv_wait_event(h_, pending_ ? kAbortLookSeconds : -1);
      if (e->event_id == MPV_EVENT_SHUTDOWN) break;
      if (e->event_id == MPV_EVENT_START_FILE)
        loading_ =
            static_cast<mpv_event_start_file *>(e->data)->playlist_entry_id;
      if (e->event_id == MPV_EVENT_END_FILE)
        on_end(*static_cast<mpv_event_end_file *>(e->data));
      if (e->event_id == MPV_EVENT_HOOK)
        on_hook(static_cast<mpv_event_hook *>(e->data)->id);
      if (pending_) poll();
    }
    if (worker_) worker_->cancel();
    return 0;
  }

 private:
  void on_hook(uint64_t id) {
    if (pending_) {  // never expected: hooks come one at a time
      mpv_hook_continue(h_, id);
      return;
    }
    try {
      url_ = get_string(h_, "stream-open-filename");
      lineage_.loading(loading_, url_);
      const std::optional<Target> t = parse_target(url_);
      if (!t) {
        mpv_hook_continue(h_, id);
        return;
      }
      origin_ = lineage_.origin(loading_);
      if (origin_.kind == Lineage::Origin::kOther) {
        tell(h_, "not opened: " + one_line(address_of(*t).substr(0, 200)) +
                     " comes from a playlist the plug-in did not make (only "
                     "addresses you give and the plug-in's own playlists are "
                     "opened)");
        refuse(h_, url_);
        mpv_hook_continue(h_, id);
        return;
      }
      target_ = *t;
      Options o;
      const std::string bad = parse_options(script_opts(h_), &o);
      if (!bad.empty()) {
        tell(h_, bad);
        refuse(h_, url_);
        mpv_hook_continue(h_, id);
        return;
      }
      for (std::string *path : {&o.key_file, &o.cacert, &o.plugin})
        *path = expand_path(h_, *path);
      if (!worker_) worker_ = std::make_unique<Worker>(h_);
      worker_->start(*t, o);
      pending_ = id;
      aborted_ = false;
    } catch (...) {
      refuse_without_memory(h_);
      mpv_hook_continue(h_, id);  // first: telling may fail the same way
      try {
        tell(h_, "out of memory");
      } catch (...) {
      }
    }
  }

  // A playlist mpv opened in place of entry end.playlist_entry_id.
  void on_end(const mpv_event_end_file &end) {
    if (end.reason == MPV_END_FILE_REASON_REDIRECT)
      lineage_.expanded(end.playlist_entry_id, end.playlist_insert_id,
                        end.playlist_insert_num_entries);
  }

  // A folder's playlist only within bounds: not inside itself, not too deep.
  void bound_nesting(Opening &o) {
    if (!o.ok || o.open.rfind(kMemory, 0) != 0) return;
    const std::string why =
        lvpm_tool::nesting_refusal(origin_.folders, address_of(target_));
    if (why.empty()) {
      lineage_.made_playlist(loading_);
      return;
    }
    Opening refused;
    refused.message = why;
    refused.warning = std::move(o.warning);
    o = std::move(refused);
  }

  void poll() {
    if (std::optional<Opening> o = worker_->take()) {
      try {
        bound_nesting(*o);
        if (!aborted_) apply(h_, *o, *worker_, url_);
      } catch (...) {
        refuse_without_memory(h_);
      }
      mpv_hook_continue(h_, *pending_);
      pending_.reset();
      return;
    }
    if (aborted_ || playback_aborted(h_)) {
      aborted_ = true;
      worker_->cancel();
    }
  }

  mpv_handle *h_;
  std::unique_ptr<Worker> worker_;
  std::optional<uint64_t> pending_;
  std::string url_;  // what the pending hook was asked to open
  Target target_;    // ... as the plug-in reads it
  Lineage lineage_;
  std::int64_t loading_ = 0;  // the playlist entry mpv is loading
  Lineage::Origin origin_;    // ... and where it came from
  bool aborted_ = false;
};

}  // namespace
}  // namespace pz

extern "C" int mpv_open_cplugin(mpv_handle *h) {
  try {
    pz::Loop loop(h);
    return loop.run();
  } catch (...) {
    return -1;
  }
}
