// pz_kodi.cpp: a Kodi VFS add-on for pz:// paths. Folders list through the
// resolver; a file opens the link the resolver gives through Kodi's own
// file access (kodi::vfs::CFile), so Kodi reads and seeks the https stream
// as it does any other. The add-on runs inside Kodi, which calls it from
// many threads: nothing here may throw into Kodi, and every shared state is
// guarded.
#include <kodi/AddonBase.h>
#include <kodi/Filesystem.h>
#include <kodi/General.h>
#include <kodi/addon-instance/VFS.h>
#include <kodi/gui/dialogs/Progress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kodi_paths.h"
#include "library_places.h"
#include "option_table.h"
#include "pz_core.h"
#include "pz_resolve.h"

namespace {

using Clock = std::chrono::steady_clock;
using pz_kodi::Item;
using pz_kodi::Listings;
using pz_kodi::Place;

constexpr const char *kHeading = "Premiumize";
// Long enough for the probes and opens that follow a listing, short enough
// that a folder shows what changed when the viewer comes back to it.
constexpr auto kKeepListing = std::chrono::seconds(30);
constexpr auto kKeepFailure = std::chrono::seconds(5);
constexpr std::size_t kMaxFolders = 64;
// The same failure is shown once in this time, however many calls meet it.
constexpr auto kQuietRepeat = std::chrono::seconds(10);
constexpr std::size_t kMaxKnownLinks = 256;

// Any function of the add-on: the library lies relative to its file.
void anchor() {}

// The options, read from Kodi's settings the way the table's rows say.
// Kodi's number fields cannot be left empty: a season or an episode of 0
// counts as not given.
std::string read_options(pz::Options *o) {
  using lvpm_tool::OptionType;
  for (const lvpm_tool::OptionRow &opt : lvpm_tool::kOptionTable) {
    if (!lvpm_tool::read_by(opt, lvpm_tool::kHostKodi)) continue;
    const std::string name(opt.name);
    std::string value;
    switch (opt.type) {
      case OptionType::kFlag:
        value = kodi::addon::GetSettingBoolean(name, false) ? "yes" : "no";
        break;
      case OptionType::kText:
      case OptionType::kPath: value = kodi::addon::GetSettingString(name); break;
      case OptionType::kSeconds:
      case OptionType::kWhole: {
        const int n = kodi::addon::GetSettingInt(name, -1);
        if (n < 0) continue;  // not set: the default stands
        if (n == 0 && (opt.name == "season" || opt.name == "episode"))
          continue;
        value = std::to_string(n);
        break;
      }
    }
    if (std::string why = pz::apply_option(opt, "setting " + name, value, o);
        !why.empty())
      return why;
  }
  return pz::pairing_refusal(*o, "", ", ");
}

// A failure once in the log and as a notification, not once per probe.
class Teller {
 public:
  void tell(const std::string &line, bool loud = true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      const auto now = Clock::now();
      auto &last = said_[line];
      if (last != Clock::time_point() && now - last < kQuietRepeat) return;
      last = now;
      if (said_.size() > 256) said_.clear();
    }
    kodi::Log(ADDON_LOG_ERROR, "%s", line.c_str());
    if (loud) kodi::QueueNotification(QUEUE_ERROR, kHeading, line);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> said_;
};

// Kodi's progress dialog while an added link's content is being fetched;
// the viewer's cancel ends the wait.
class Waiting {
 public:
  Waiting(std::atomic<bool> *cancel, std::atomic<pz::Resolver *> *resolver)
      : cancel_(cancel), resolver_(resolver) {}
  ~Waiting() { show(""); }
  Waiting(const Waiting &) = delete;
  Waiting &operator=(const Waiting &) = delete;

  void show(const std::string &text) {
    if (text.empty()) {
      stop_watching();
      dialog_.reset();
      return;
    }
    if (!dialog_) {
      dialog_ = std::make_unique<kodi::gui::dialogs::CProgress>();
      dialog_->SetHeading(kHeading);
      dialog_->SetCanCancel(true);
      dialog_->ShowProgressBar(false);
      dialog_->SetLine(0, pz::one_line(text));
      dialog_->Open();
      watch();
    } else {
      dialog_->SetLine(0, pz::one_line(text));
    }
  }

 private:
  void watch() {
    done_ = false;
    watcher_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!done_) {
        if (dialog_->IsCanceled()) {
          cancel_->store(true);
          if (pz::Resolver *r = resolver_->load(); r != nullptr) r->interrupt();
          return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(200));
      }
    });
  }
  void stop_watching() {
    if (!watcher_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

  std::atomic<bool> *cancel_;
  std::atomic<pz::Resolver *> *resolver_;
  std::unique_ptr<kodi::gui::dialogs::CProgress> dialog_;
  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// An open file: Kodi's own access to the link.
struct OpenFile {
  kodi::vfs::CFile file;
};

// One resolver and the state around it, used by one call at a time.
struct Lane {
  std::mutex mu;
  std::atomic<bool> cancel{false};
  std::unique_ptr<pz::Resolver> resolver;
  // For the progress dialog's cancel, which its own thread hears.
  std::atomic<pz::Resolver *> current{nullptr};
  Waiting *waiting = nullptr;       // the dialog of the call in progress
};

const pz::HostWords kWords{"pz-kodi", "", "setting",
                           "the setting \"Allow adding links\""};

class ATTR_DLL_LOCAL PzVfs : public kodi::addon::CInstanceVFS {
 public:
  explicit PzVfs(const kodi::addon::IInstanceInfo &instance)
      : CInstanceVFS(instance),
        listings_(kKeepListing, kKeepFailure, kMaxFolders) {}

  kodi::addon::VFSFileHandle Open(const kodi::addon::VFSUrl &url) override {
    return guarded<kodi::addon::VFSFileHandle>(nullptr, [&] {
      return open(url);
    });
  }

  bool Close(kodi::addon::VFSFileHandle context) override {
    delete static_cast<OpenFile *>(context);
    return true;
  }

  ssize_t Read(kodi::addon::VFSFileHandle context, uint8_t *buffer,
               size_t size) override {
    return static_cast<OpenFile *>(context)->file.Read(buffer, size);
  }

  int64_t Seek(kodi::addon::VFSFileHandle context, int64_t position,
               int whence) override {
    return static_cast<OpenFile *>(context)->file.Seek(position, whence);
  }

  int64_t GetLength(kodi::addon::VFSFileHandle context) override {
    return static_cast<OpenFile *>(context)->file.GetLength();
  }

  int64_t GetPosition(kodi::addon::VFSFileHandle context) override {
    return static_cast<OpenFile *>(context)->file.GetPosition();
  }

  int GetChunkSize(kodi::addon::VFSFileHandle context) override {
    return static_cast<OpenFile *>(context)->file.GetChunkSize();
  }

  bool IoControlGetSeekPossible(kodi::addon::VFSFileHandle context) override {
    return static_cast<OpenFile *>(context)->file.IoControlGetSeekPossible();
  }

  int Stat(const kodi::addon::VFSUrl &url,
           kodi::vfs::FileStatus &buffer) override {
    return guarded<int>(-1, [&] { return stat(url, buffer); });
  }

  bool Exists(const kodi::addon::VFSUrl &url) override {
    return guarded<bool>(false, [&] {
      kodi::vfs::FileStatus st;
      return stat(url, st) == 0 && !st.GetIsDirectory();
    });
  }

  bool DirectoryExists(const kodi::addon::VFSUrl &url) override {
    return guarded<bool>(false, [&] {
      const Place p = place_of(url);
      return p.kind == Place::kRoot || p.kind == Place::kFolder;
    });
  }

  bool GetDirectory(const kodi::addon::VFSUrl &url,
                    std::vector<kodi::vfs::CDirEntry> &entries,
                    CVFSCallbacks) override {
    return guarded<bool>(false, [&] { return list(url, &entries); });
  }

  bool ContainsFiles(const kodi::addon::VFSUrl &, std::vector<kodi::vfs::CDirEntry> &,
                     std::string &) override {
    return false;
  }

 private:
  template <typename T, typename F>
  T guarded(T fallback, F &&f) {
    try {
      return f();
    } catch (const std::bad_alloc &) {
      teller_.tell("out of memory", false);
    } catch (...) {
      teller_.tell("unexpected failure", false);
    }
    return fallback;
  }

  static Place place_of(const kodi::addon::VFSUrl &url) {
    return pz_kodi::parse_place(url.GetHostname(), url.GetFilename());
  }

  // The resolve of t on lane, with the settings now in force; the progress
  // dialog shows while it waits for content being fetched.
  pz::Opening resolve(Lane &lane, const pz::Target &t, bool whole_pack,
                      const pz::Entry *known) {
    pz::Options o;
    if (std::string why = read_options(&o); !why.empty()) {
      pz::Opening bad;
      bad.message = why;
      return bad;
    }
    o.whole_pack = whole_pack;
    std::lock_guard<std::mutex> lock(lane.mu);
    lane.cancel.store(false);
    Waiting waiting(&lane.cancel, &lane.current);
    if (!lane.resolver)
      lane.resolver = std::make_unique<pz::Resolver>(
          pz::library_paths(reinterpret_cast<const void *>(&anchor)),
          &lane.cancel, kWords, [&lane](const std::string &text) {
            if (lane.waiting != nullptr) lane.waiting->show(text);
          });
    lane.current = lane.resolver.get();
    lane.waiting = &waiting;
    // Also when the resolve throws: the dialog goes with this call.
    struct Unbind {
      Lane &l;
      ~Unbind() {
        l.current = nullptr;
        l.waiting = nullptr;
      }
    } unbind{lane};
    if (known != nullptr) lane.resolver->remember(*known);
    pz::Opening opening = lane.resolver->resolve(t, o);
    if (!opening.ok) opening.message = lane.resolver->failure_line(opening);
    if (!opening.warning.empty())
      kodi::Log(ADDON_LOG_WARNING, "%s",
                lane.resolver->warning_line(opening).c_str());
    return opening;
  }

  static pz::Target target_of(const std::string &folder) {
    if (folder.empty()) return pz::Target{pz::Target::kRoot, ""};
    if (folder == "files") return pz::Target{pz::Target::kFiles, ""};
    if (folder == "transfers") return pz::Target{pz::Target::kTransfers, ""};
    if (pz_kodi::is_add_folder(folder))
      return pz::Target{pz::Target::kAdd, pz_kodi::add_link(folder)};
    return pz::Target{pz::Target::kItem, folder};
  }

  // The folder's listing, from the last few seconds when there is one;
  // calls for the same folder at once send one request between them.
  std::shared_ptr<const Listings::Listing> listing(const std::string &folder) {
    if (auto l = listings_.find(folder, Clock::now())) return l;
    Lane &lane = pz_kodi::is_add_folder(folder) ? add_lane_ : lane_;
    std::unique_lock<std::mutex> one(lane_of_folder_mu_);
    std::shared_ptr<std::mutex> &m = folder_mu_[folder];
    if (!m) m = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> mine = m;
    one.unlock();
    std::lock_guard<std::mutex> lock(*mine);
    if (auto l = listings_.find(folder, Clock::now())) return l;
    // A folder asked for by its path is a folder: no request to tell.
    pz::Entry self;
    const bool by_id = pz::is_item_id(folder);
    if (by_id) self = pz::Entry{"pz://" + folder, folder, true, "", {}};
    const pz::Opening o =
        resolve(lane, target_of(folder), true, by_id ? &self : nullptr);
    Listings::Listing l;
    if (o.ok && o.listing) {
      l.ok = true;
      l.items = pz_kodi::items_of(folder, o.entries);
    } else if (o.ok) {
      // An added link that is a single file: a folder of that one file.
      pz::Entry file{"", o.title, false, o.open, o.subs};
      l.ok = true;
      l.items = pz_kodi::items_of(folder, {file});
    } else {
      l.message = o.message;
    }
    {
      std::lock_guard<std::mutex> guard(lane_of_folder_mu_);
      if (folder_mu_.size() > 4 * kMaxFolders) folder_mu_.clear();
    }
    return listings_.keep(folder, std::move(l), Clock::now());
  }

  bool list(const kodi::addon::VFSUrl &url,
            std::vector<kodi::vfs::CDirEntry> *out) {
    const Place p = place_of(url);
    if (p.kind != Place::kRoot && p.kind != Place::kFolder) return false;
    const auto l = listing(p.folder);
    if (!l->ok) {
      teller_.tell(l->message);
      return false;
    }
    out->reserve(out->size() + l->items.size());
    for (const Item &it : l->items) {
      kodi::vfs::CDirEntry e(it.label, it.path, it.folder,
                             it.size < 0 ? 0 : it.size);
      out->push_back(std::move(e));
    }
    return true;
  }

  int stat(const kodi::addon::VFSUrl &url, kodi::vfs::FileStatus &st) {
    const Place p = place_of(url);
    if (p.kind == Place::kRoot || p.kind == Place::kFolder) {
      st.SetIsDirectory(true);
      return 0;
    }
    if (p.kind != Place::kFile) return -1;
    if (pz_kodi::is_add_folder(p.folder) && p.name.empty())
      return sidecar(pz_kodi::add_link(p.folder)) ? -1 : 0;
    if (!pz_kodi::has_item_form(p.name)) return -1;
    const auto l = listing(p.folder);
    const Item *it = l->ok ? pz_kodi::find_item(*l, p.name) : nullptr;
    if (it == nullptr) return -1;
    st.SetIsDirectory(false);
    st.SetSize(it->size < 0 ? 0 : static_cast<uint64_t>(it->size));
    return 0;
  }

  bool sidecar(const std::string &link) {
    std::lock_guard<std::mutex> lock(known_mu_);
    return pz_kodi::is_sidecar_probe(link, known_links_);
  }

  void added(const std::string &link) {
    std::lock_guard<std::mutex> lock(known_mu_);
    for (const std::string &k : known_links_)
      if (k == link) return;
    if (known_links_.size() >= kMaxKnownLinks) known_links_.erase(known_links_.begin());
    known_links_.push_back(link);
  }

  // The http(s) link a file's path stands for, or "" with the failure told.
  std::string link_of(const Place &p) {
    if (pz_kodi::is_add_folder(p.folder) && p.name.empty()) {
      const std::string link = pz_kodi::add_link(p.folder);
      if (sidecar(link)) return "";
      added(link);
      pz::Opening o = resolve(add_lane_, pz::Target{pz::Target::kAdd, link},
                              false, nullptr);
      if (o.ok && o.listing) {
        // A season asked for from a pack: its episode, else the first.
        const std::size_t at =
            o.start > 0 ? static_cast<std::size_t>(o.start) : 0;
        if (at >= o.entries.size()) return "";
        const pz::Entry e = o.entries[at];
        o = resolve(lane_, pz::Target{pz::Target::kItem, e.url.substr(5)},
                    false, &e);
      }
      if (!o.ok) {
        teller_.tell(o.message);
        return "";
      }
      return o.open;
    }
    if (!pz_kodi::has_item_form(p.name)) return "";
    const auto l = listing(p.folder);
    if (!l->ok) {
      teller_.tell(l->message);
      return "";
    }
    const Item *it = pz_kodi::find_item(*l, p.name);
    if (it == nullptr) return "";
    if (it->entry.url.empty())  // an added single file, resolved already
      return it->subtitle ? it->sub_url : it->entry.link;
    const pz::Opening o =
        resolve(lane_, pz::Target{pz::Target::kItem, it->entry.url.substr(5)},
                false, &it->entry);
    if (!o.ok) {
      teller_.tell(o.message);
      return "";
    }
    if (!it->subtitle) return o.open;
    // A subtitle opens only as one of the tracks the resolver gives its
    // video, which it has held to the same checks as the video's link.
    for (const pz::Track &t : o.subs)
      if (t.url == it->sub_url) return t.url;
    teller_.tell("the service's link for " + it->label +
                 " leads to a loopback, link-local or private address, or "
                 "holds the key; not opened");
    return "";
  }

  kodi::addon::VFSFileHandle open(const kodi::addon::VFSUrl &url) {
    const Place p = place_of(url);
    if (p.kind != Place::kFile) return nullptr;
    const std::string link = link_of(p);
    if (link.empty() || !pz::is_http_url(link)) return nullptr;
    auto f = std::make_unique<OpenFile>();
    if (!f->file.OpenFile(link, 0)) {
      teller_.tell("could not open " + pz::one_line(url.GetFilename()));
      return nullptr;
    }
    return f.release();
  }

  Listings listings_;
  Lane lane_, add_lane_;  // browsing, and adding links (which may wait)
  std::mutex lane_of_folder_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> folder_mu_;
  std::mutex known_mu_;
  std::vector<std::string> known_links_;
  Teller teller_;
};

class ATTR_DLL_LOCAL PzAddon : public kodi::addon::CAddonBase {
 public:
  ADDON_STATUS CreateInstance(const kodi::addon::IInstanceInfo &instance,
                              KODI_ADDON_INSTANCE_HDL &hdl) override {
    try {
      if (!instance.IsType(ADDON_INSTANCE_VFS)) return ADDON_STATUS_UNKNOWN;
      hdl = new PzVfs(instance);
      return ADDON_STATUS_OK;
    } catch (...) {
      return ADDON_STATUS_PERMANENT_FAILURE;
    }
  }
};

}  // namespace

ADDONCREATOR(PzAddon)
