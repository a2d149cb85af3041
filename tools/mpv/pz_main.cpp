// pz_main.cpp: the mpv side of the plug-in. mpv runs mpv_open_cplugin on a
// thread of its own; it registers the on_load hook and hands every URL of
// ours to a worker thread, so that the event loop stays free to notice the
// user quitting while a request runs.
#include <malloc.h>
#include <mpv/client.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library_places.h"
#include "mpv_core.h"
#include "nesting.h"
#include "one_copy.h"
#include "pz_core.h"
#include "pz_resolve.h"
#include "resume.h"

extern "C" __attribute__((visibility("default"))) int mpv_open_cplugin(
    mpv_handle *h);

namespace pz {
namespace {

// mpv tells a client nothing when playback is stopped or the player quits
// while an on_load hook holds the load, so playback-abort is looked at this
// often while a resolve runs; a result wakes the loop at once.
constexpr double kAbortLookSeconds = 0.05;
constexpr const char *kOsdMillis = "6000";
constexpr const char *kMemory = "memory://";

// A file descriptor of ours, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The playlist as an M3U file in memory that mpv reads as it reads a
// playlist file of the viewer's: a memory:// address of the same text is
// copied whole with the address, about five times over as mpv passes it on
// (64 MB for 100,000 entries), where a file is read once. The text goes
// into the file a piece at a time, never whole in this process beside the
// entries (100 MB at a million). Not a file when the system refuses one.
Fd playlist_file(const std::vector<Entry> &entries) {
  constexpr std::size_t kPiece = 1 << 20;
  Fd fd(memfd_create("pz-playlist", MFD_CLOEXEC));
  if (fd.get() < 0) return fd;
  const auto put = [&fd](std::string_view text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (!m3u_pieces(entries, kPiece, put)) return Fd();
  return fd;
}

std::string fd_path(const Fd &fd) {
  return "/proc/self/fd/" + std::to_string(fd.get());
}

// What a resolve gave: the opening, and for a listing its playlist, as a
// file or else as memory:// text (its entries are then let go).
struct Resolved {
  Opening opening;
  Fd file;
  std::string playlist;
  // For a listing: the entry mpv starts at, when the plug-in looked for
  // saved positions in mpv's stead; -1 leaves that to mpv.
  long long first = -1;
};

// One thread that resolves one URL at a time; it wakes the event loop
// (mpv_wakeup) when a result is ready to take.
class Worker {
 public:
  explicit Worker(mpv_handle *h)
      : h_(h),
        resolver_(library_paths(reinterpret_cast<const void *>(&mpv_open_cplugin)),
                  &cancel_,
                  HostWords{"pz-mpv", "pz-", "script option",
                            "--script-opts=pz-allow-writes=yes"},
                  [this](const std::string &s) { set_status(s); }),
        thread_([this] { run(); }) {}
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

  // resume_in: the folders of mpv's saved positions, when the plug-in is
  // to find where a listing starts (see resume.h); none leaves it to mpv.
  void start(Target t, Options o,
             std::optional<std::vector<std::string>> resume_in) {
    cancel_.store(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      job_.emplace(Job{std::move(t), std::move(o), std::move(resume_in)});
      result_.reset();
    }
    cv_.notify_all();
  }

  std::optional<Resolved> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<Resolved> r = std::move(result_);
    result_.reset();
    return r;
  }

  // What the job in progress waits for, as the resolver last said; "" for
  // nothing in particular.
  std::string status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }

  // Ends the job in progress; called again while it winds down, in case a
  // request began between the flag and the sockets being shut.
  void cancel() {
    cancel_.store(true);
    resolver_.interrupt();
  }

  std::string failure_line(const Opening &o) const {
    return resolver_.failure_line(o);
  }
  std::string warning_line(const Opening &o) const {
    return resolver_.warning_line(o);
  }

 private:
  struct Job {
    Target target;
    Options options;
    std::optional<std::vector<std::string>> resume_in;
  };

  // The listing as the text mpv is handed, made here rather than on the
  // event loop; its entries go, and so do the pages the listing's making
  // left free, before mpv builds a playlist of its own from the text.
  static void to_text(Resolved *r) {
    r->file = playlist_file(r->opening.entries);
    if (r->file.get() < 0)
      r->playlist = m3u(r->opening.entries, kMemory);
    std::vector<Entry>().swap(r->opening.entries);
    malloc_trim(0);
  }

  void set_status(const std::string &s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      status_ = s;
    }
    mpv_wakeup(h_);
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) return;
      Job job = std::move(*job_);
      job_.reset();
      lock.unlock();
      Resolved r;
      try {
        r.opening = resolver_.resolve(job.target, job.options);
        if (r.opening.ok && r.opening.listing && r.opening.start <= 0 &&
            job.resume_in)
          r.first = static_cast<long long>(first_to_resume(
              r.opening.entries, saved_positions(*job.resume_in)));
        if (r.opening.ok && r.opening.listing) to_text(&r);
      } catch (const std::bad_alloc &) {
        r = Resolved{};
        r.opening.message = "out of memory";
      } catch (...) {
        r = Resolved{};
        r.opening.message = "unexpected failure while resolving the address";
      }
      lock.lock();
      result_ = std::move(r);
      status_.clear();
      mpv_wakeup(h_);
    }
  }

  mpv_handle *h_;
  std::atomic<bool> cancel_{false};
  Resolver resolver_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Job> job_;
  std::optional<Resolved> result_;
  std::string status_;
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

// A property as text; none when mpv has no such property.
std::optional<std::string> read_property(mpv_handle *h, const char *name) {
  char *s = mpv_get_property_string(h, name);
  if (s == nullptr) return std::nullopt;
  std::string out(s);
  mpv_free(s);
  return out;
}

// The folders mpv keeps saved positions in, when the plug-in may find a
// listing's first entry with one in mpv's stead (resume.h); none when mpv
// would not simply take the first such entry in the listing's order (a
// start given, entries shuffled or merged, names without their folders),
// or when anything needed cannot be read: mpv then looks itself.
std::optional<std::vector<std::string>> resume_folders(mpv_handle *h) {
  const auto is = [h](const char *name, const char *value) {
    const std::optional<std::string> v = read_property(h, name);
    return v && *v == value;
  };
  if (!is("playlist-start", "auto") || !is("shuffle", "no") ||
      !is("merge-files", "no") ||
      !is("ignore-path-in-watch-later-config", "no"))
    return std::nullopt;
  std::vector<std::string> folders;
  if (!is("resume-playback", "yes")) return folders;  // no entry resumes
  const std::optional<std::string> set =
      read_property(h, "watch-later-directory");
  if (!set) return std::nullopt;
  if (!set->empty()) {
    folders.push_back(expand_path(h, *set));
    return folders;
  }
  // Unset: mpv's configuration folder (mpv 0.35) or its state folder
  // (later releases). A folder mpv cannot place (no configuration folder
  // with --no-config) expands to a relative name, where mpv keeps none.
  for (const char *fallback : {"~~/watch_later", "~~state/watch_later"}) {
    const std::string folder = expand_path(h, fallback);
    if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
  }
  return folders;
}

bool playback_aborted(mpv_handle *h) {
  int flag = 0;
  // Unreadable means the player is going away.
  if (mpv_get_property(h, "playback-abort", MPV_FORMAT_FLAG, &flag) < 0)
    return true;
  return flag != 0;
}

// Whether the player has a video output (a window, or the null one) now;
// without one, mpv shows on-screen text on the terminal's status line.
bool has_video_output(mpv_handle *h) {
  char *vo = mpv_get_property_string(h, "current-vo");
  if (vo == nullptr) return false;
  mpv_free(vo);
  return true;
}

void show_text(mpv_handle *h, const std::string &text, const char *millis) {
  const char *osd[] = {"show-text", text.c_str(), millis, nullptr};
  mpv_command(h, osd);
}

// One line on the terminal, and on the screen when there is one: without a
// video output the screen's text would reach the terminal a second time.
void tell(mpv_handle *h, const std::string &text) {
  const std::string line = "[pz] " + text;
  const char *print[] = {"print-text", line.c_str(), nullptr};
  mpv_command(h, print);
  if (has_video_output(h) || get_string(h, "force-window") != "no")
    show_text(h, line, kOsdMillis);
}

void set_string(mpv_handle *h, const char *name, const std::string &value) {
  mpv_set_property_string(h, name, value.c_str());
}

// The message levels with the stream layer kept quiet. mpv may not yet
// have put back the levels of the entry refused before this one (a
// playlist of refused entries loads them back to back), so an earlier
// "stream=no" is dropped before it is added again: the text stays the same
// size however many entries are refused in a row.
std::string quiet_stream(std::string_view levels) {
  constexpr std::string_view kQuiet = "stream=no";
  std::string out;
  while (!levels.empty()) {
    const std::size_t comma = levels.find(',');
    const std::string_view item = levels.substr(0, comma);
    if (!item.empty() && item != kQuiet) {
      out.append(item);
      out += ',';
    }
    if (comma == std::string_view::npos) break;
    levels.remove_prefix(comma + 1);
  }
  return out.append(kQuiet);
}

// A failed load must not fall through to mpv opening the text itself: a
// magnet link would be taken for a local file name. What is left has no
// protocol handler, so mpv ends the load with an error; its stream layer
// is kept quiet for this file, since its "No protocol handler found" would
// read as the plug-in not being loaded after the [pz] line said why.
void refuse(mpv_handle *h, const std::string &url) {
  set_string(h, "file-local-options/msg-level",
             quiet_stream(get_string(h, "msg-level")));
  if (url.rfind("pz://", 0) != 0)
    set_string(h, "stream-open-filename", "pz://add/" + url);
}

// The same when even that text cannot be made (memory ran out): a constant
// that needs no allocation of ours and that no protocol handler takes.
void refuse_without_memory(mpv_handle *h) noexcept {
  mpv_set_property_string(h, "stream-open-filename", "pz://failed");
}

// Subtitle tracks with their titles and languages: sub-add before mpv
// selects tracks (the on_preloaded hook), so --slang chooses among them.
void add_tracks(mpv_handle *h, const std::vector<Track> &tracks) {
  for (const Track &t : tracks) {
    const char *add[] = {"sub-add",       t.url.c_str(),  "auto",
                         t.title.c_str(), t.lang.c_str(), nullptr};
    mpv_command(h, add);
  }
}

// The track of ours that mpv would show as it shows a local file's own
// subtitle: the one named as the video is (no language in its name), else
// the first; "" for none.
std::string own_subtitle(const std::vector<Track> &tracks) {
  for (const Track &t : tracks)
    if (t.lang.empty()) return t.url;
  return tracks.empty() ? "" : tracks.front().url;
}

// mpv shows an external subtitle of a local file when it chooses no other
// track; tracks added with "auto" (so that --slang chooses among them) it
// never chooses so. When the viewer left the choice to mpv and it chose no
// subtitle, url (a track sub-add added) is shown instead.
void show_own_subtitle(mpv_handle *h, const std::string &url) {
  if (url.empty() || get_string(h, "options/sid") != "auto" ||
      get_string(h, "options/track-auto-selection") != "yes" ||
      get_string(h, "sid") != "no")
    return;
  int64_t count = 0;
  mpv_get_property(h, "track-list/count", MPV_FORMAT_INT64, &count);
  for (int64_t i = 0; i < count; ++i) {
    const std::string at = "track-list/" + std::to_string(i) + "/";
    if (get_string(h, (at + "type").c_str()) == "sub" &&
        get_string(h, (at + "external-filename").c_str()) == url) {
      set_string(h, "sid", get_string(h, (at + "id").c_str()));
      return;
    }
  }
}

// How many of the first playlist entries are looked at for one of ours.
constexpr int64_t kEarlyLook = 16;

// A desktop launcher starts mpv in window mode (pseudo-gui: force-window),
// where the window opens only once a file has loaded, and mpv opens none
// later for a file that is still loading. One of our addresses may wait
// minutes for the service first, or fail, and neither text would have a
// screen. When mpv starts with one of them, its window opens at once: mpv
// reads force-window=immediate right after its scripts have started.
void open_window_early(mpv_handle *h) {
  if (get_string(h, "force-window") != "yes") return;
  int64_t count = 0;
  mpv_get_property(h, "playlist-count", MPV_FORMAT_INT64, &count);
  for (int64_t i = 0; i < count && i < kEarlyLook; ++i) {
    const std::string at = "playlist/" + std::to_string(i) + "/filename";
    if (parse_target(get_string(h, at.c_str()))) {
      set_string(h, "force-window", "immediate");
      return;
    }
  }
}

// How long a failure's reason stays in a window that would close at once.
constexpr auto kReasonHold = std::chrono::seconds(4);
// How long the root's playlist stays on screen.
constexpr const char *kPlaylistMillis = "8000";
// How long the text that a request waits stays up without a refresh.
constexpr const char *kWaitMillis = "1500";

using Clock = std::chrono::steady_clock;

class Loop {
 public:
  explicit Loop(mpv_handle *h) : h_(h) {}
  ~Loop() {
    if (pending_) mpv_hook_continue(h_, *pending_);
  }

  // Waits for mpv's events and the worker's wake-ups alike; idle, it
  // blocks until one comes.
  int run() {
    if (mpv_hook_add(h_, kOnLoad, "on_load", 50) < 0 ||
        mpv_hook_add(h_, kOnPreloaded, "on_preloaded", 50) < 0)
      return -1;
    try {
      open_window_early(h_);
    } catch (...) {
    }
    for (;;) {
      mpv_event *e = mpv_wait_event(h_, pending_ ? kAbortLookSeconds : -1);
      if (e->event_id == MPV_EVENT_SHUTDOWN) break;
      if (e->event_id == MPV_EVENT_START_FILE)
        loading_ =
            static_cast<mpv_event_start_file *>(e->data)->playlist_entry_id;
      if (e->event_id == MPV_EVENT_END_FILE) {
        on_end(*static_cast<mpv_event_end_file *>(e->data));
        replay_missed(*static_cast<mpv_event_end_file *>(e->data));
      }
      if (e->event_id == MPV_EVENT_FILE_LOADED)
        show_own_subtitle(h_, std::exchange(own_sub_, std::string()));
      if (e->event_id == MPV_EVENT_HOOK) {
        const uint64_t id = static_cast<mpv_event_hook *>(e->data)->id;
        if (e->reply_userdata == kOnPreloaded)
          on_preloaded(id);
        else
          on_hook(id);
      }
      if (pending_) poll();
    }
    if (worker_) worker_->cancel();
    clear_progress();
    return 0;
  }

 private:
  static constexpr uint64_t kOnLoad = 0, kOnPreloaded = 1;

  void on_preloaded(uint64_t id) {
    try {
      add_tracks(h_, tracks_);
      own_sub_ = own_subtitle(tracks_);
      if (show_playlist_) {
        // Commands from a client expand no properties unless asked to.
        const char *list[] = {"expand-properties", "show-text", "${playlist}",
                              kPlaylistMillis, nullptr};
        mpv_command(h_, list);
      }
    } catch (...) {
    }
    tracks_.clear();
    show_playlist_ = false;
    mpv_hook_continue(h_, id);
  }

  void on_hook(uint64_t id) {
    hooked_ = true;
    if (pending_) {  // never expected: hooks come one at a time
      mpv_hook_continue(h_, id);
      return;
    }
    tracks_.clear();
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
      if (const std::string why = write_refusal(
              *t, origin_.kind == Lineage::Origin::kViewer,
              "give it to mpv yourself");
          !why.empty()) {
        tell(h_, why);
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
      // Only a listing has an entry to start at.
      worker_->start(*t, o,
                     adds_transfer(*t) ? std::nullopt : resume_folders(h_));
      pending_ = id;
      aborted_ = false;
      started_ = Clock::now();
      status_.clear();
      hold_until_.reset();
    } catch (...) {
      refuse_without_memory(h_);
      mpv_hook_continue(h_, id);  // first: telling may fail the same way
      try {
        tell(h_, "out of memory");
      } catch (...) {
      }
    }
  }

  void apply(const Opening &o, Fd *file, std::string *playlist,
             long long first) {
    if (!o.warning.empty()) {
      const std::string line = "[pz] warning: " + worker_->warning_line(o);
      const char *print[] = {"print-text", line.c_str(), nullptr};
      mpv_command(h_, print);
    }
    if (!o.ok) {
      tell(h_, worker_->failure_line(o));
      refuse(h_, url_);
      // A window that would close with the failed load keeps the reason on
      // screen for a moment.
      if (get_string(h_, "force-window") != "no" && last_entry())
        hold_until_ = Clock::now() + kReasonHold;
      return;
    }
    if (!o.title.empty())
      set_string(h_, "file-local-options/force-media-title", o.title);
    tracks_ = o.subs;
    if (o.start > 0)
      set_string(h_, "file-local-options/playlist-start",
                 std::to_string(o.start));
    else if (o.listing && first >= 0)
      set_string(h_, "file-local-options/playlist-start",
                 std::to_string(first));
    if (o.choose) {
      // The account's root: nothing plays before the viewer has chosen.
      set_string(h_, "pause", "yes");
      show_playlist_ = true;
    }
    if (o.listing) {
      // The text is known to be a playlist: without this, mpv first lets
      // every libavformat format probe its first megabytes, which took
      // longer than reading the playlist itself (0.7 of 1.4 s for 100,000
      // entries).
      set_string(h_, "file-local-options/demuxer", "playlist");
      if (file->get() >= 0) {
        set_string(h_, "stream-open-filename", fd_path(*file));
        // Kept open until mpv has read it (the entry ends).
        playlist_file_ = std::move(*file);
        playlist_entry_ = loading_;
      } else {
        set_string(h_, "stream-open-filename", *playlist);
        std::string().swap(*playlist);  // mpv holds its own copy
      }
    } else {
      set_string(h_, "stream-open-filename", o.open);
    }
  }

  bool last_entry() {
    int64_t pos = 0, count = 0;
    mpv_get_property(h_, "playlist-pos", MPV_FORMAT_INT64, &pos);
    mpv_get_property(h_, "playlist-count", MPV_FORMAT_INT64, &count);
    return pos + 1 >= count;
  }

  void finish() {
    clear_progress();
    mpv_hook_continue(h_, *pending_);
    pending_.reset();
    hold_until_.reset();
  }

  // A playlist mpv opened in place of entry end.playlist_entry_id.
  void on_end(const mpv_event_end_file &end) {
    if (end.playlist_entry_id == playlist_entry_) playlist_file_.reset();
    if (end.reason == MPV_END_FILE_REASON_REDIRECT)
      lineage_.expanded(end.playlist_entry_id, end.playlist_insert_id,
                        end.playlist_insert_num_entries);
  }

  // A front end that loads the plug-in with load-script and opens a file at
  // once (Celluloid) has mpv open the file before the plug-in has added its
  // hook, and mpv finds no handler for our address. Once the hook is in,
  // every load passes it; the one that failed before it is played again.
  void replay_missed(const mpv_event_end_file &end) {
    if (hooked_ || end.reason != MPV_END_FILE_REASON_ERROR) return;
    hooked_ = true;  // once: a second failure is the address's own
    try {
      int64_t count = 0;
      mpv_get_property(h_, "playlist-count", MPV_FORMAT_INT64, &count);
      for (int64_t i = 0; i < count; ++i) {
        const std::string at = "playlist/" + std::to_string(i) + "/";
        int64_t entry = 0;
        if (mpv_get_property(h_, (at + "id").c_str(), MPV_FORMAT_INT64, &entry) < 0 ||
            entry != end.playlist_entry_id)
          continue;
        if (!parse_target(get_string(h_, (at + "filename").c_str()))) return;
        const std::string pos = std::to_string(i);
        const char *play[] = {"playlist-play-index", pos.c_str(), nullptr};
        mpv_command(h_, play);
        return;
      }
    } catch (...) {
    }
  }

  // A folder's playlist only within bounds: not inside itself, not too deep.
  void bound_nesting(Opening &o) {
    if (!o.ok || !o.listing) return;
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
    if (hold_until_) {
      if (Clock::now() >= *hold_until_ || playback_aborted(h_)) finish();
      return;
    }
    if (std::optional<Resolved> r = worker_->take()) {
      // First, so that the waiting text never wipes what apply shows.
      clear_progress();
      try {
        bound_nesting(r->opening);
        if (!aborted_) apply(r->opening, &r->file, &r->playlist, r->first);
      } catch (...) {
        refuse_without_memory(h_);
      }
      if (!hold_until_) finish();
      return;
    }
    if (aborted_ || playback_aborted(h_)) {
      aborted_ = true;
      worker_->cancel();
      return;
    }
    try {
      show_progress();
    } catch (...) {
    }
  }

  // "Premiumize: waiting for the service… N s" once a request has taken a
  // second, or what the resolver says it waits for; renewed each second.
  void show_progress() {
    std::string text = worker_->status();
    // The count is of the request now waited for, not of what the
    // resolver waited for before it.
    if (text != status_) {
      status_ = text;
      started_ = Clock::now();
    }
    const auto waited = Clock::now() - started_;
    const bool counting = text.empty();
    if (counting) {
      if (waited < std::chrono::seconds(1)) return;
      text = "Premiumize: waiting for the service\u2026 " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(waited)
                     .count()) +
             " s";
    }
    const auto now = Clock::now();
    if (text == shown_ && now - shown_at_ < std::chrono::seconds(1)) return;
    show_text(h_, text, kWaitMillis);
    // The terminal: without a video output mpv puts the text on its status
    // line itself. With one, the line is written in place on a terminal,
    // and a log gets it once for each new thing waited for.
    if (has_video_output(h_) && get_string(h_, "terminal") == "yes") {
      if (isatty(STDERR_FILENO) != 0) {
        const std::string line = "\r" + text + "\x1b[K";
        if (write(STDERR_FILENO, line.data(), line.size()) > 0)
          on_terminal_ = true;
      } else if (printed_.empty() || (!counting && text != printed_)) {
        const char *print[] = {"print-text", text.c_str(), nullptr};
        mpv_command(h_, print);
        printed_ = text;
      }
    }
    shown_ = text;
    shown_at_ = now;
  }

  void clear_progress() noexcept {
    if (shown_.empty()) return;
    try {
      show_text(h_, "", "1");
    } catch (...) {
    }
    if (on_terminal_ && write(STDERR_FILENO, "\r\x1b[K", 4) > 0)
      on_terminal_ = false;
    shown_.clear();
    printed_.clear();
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
  bool hooked_ = false;  // an on_load hook of ours has run
  Clock::time_point started_;  // since the resolver said what it waits for
  std::string status_;         // what it said
  std::optional<Clock::time_point> hold_until_;
  std::vector<Track> tracks_;  // for the file now loading
  std::string own_sub_;        // its track to show if mpv chooses none
  Fd playlist_file_;            // the playlist mpv is reading, if a file
  std::int64_t playlist_entry_ = -1;  // ... for this entry
  bool show_playlist_ = false;
  std::string shown_;    // the waiting text on screen, if any
  std::string printed_;  // the last of it printed as a line of a log
  Clock::time_point shown_at_;
  bool on_terminal_ = false;
};

}  // namespace
}  // namespace pz

extern "C" int mpv_open_cplugin(mpv_handle *h) {
  try {
    if (!pz::first_copy("mpv")) {
      // Two copies would both open every address, and each would take the
      // other's playlists for foreign ones.
      const std::string line =
          std::string("[pz] another copy of this plug-in is loaded already; "
                      "this one (script ") +
          mpv_client_name(h) + ") steps aside";
      const char *print[] = {"print-text", line.c_str(), nullptr};
      mpv_command(h, print);
      return 0;
    }
    pz::Loop loop(h);
    return loop.run();
  } catch (...) {
    return -1;
  }
}
