// lvpm-mount: the account as a read-only folder over FUSE, for every
// program that reads files. lvpm mount runs it; it takes the options of the
// option table that the mount reads, and one mount point. The key comes
// from the usual sources, never from the command line.
#define FUSE_USE_VERSION 312
#include <cxxabi.h>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "account.h"
#include "curl_io.h"
#include "fetch.h"
#include "option_table.h"
#include "ranges.h"
#include "setup.h"
#include "text.h"
#include "trov.h"
#include "web_url.h"

namespace lvpm_mount {
namespace {

constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitSetup = 3;
constexpr const char *kAgent = "lvpm-mount/1";
// Requests served at once: readers of many files, and the kernel's
// read-ahead beside them.
constexpr unsigned kThreads = 16;
// The most one read of FUSE asks for (the kernel's bound on it).
constexpr unsigned kReadSize = 1 << 20;

struct Args {
  std::string mountpoint;
  std::string plugin, key_file, api_root, cacert;
  std::optional<double> timeout;
  std::optional<std::size_t> max_answer;
  std::size_t read_ahead_mib = 0;  // from the table's default
  long listing_ttl_s = 0;
  bool daemon = false, allow_other = false, help = false;
};

lvpm_tool::Secrets g_secrets;

// One line on standard error, the key starred and made printable.
void note(const std::string &text) {
  const std::string line =
      "lvpm-mount: " + lvpm_tool::printable(g_secrets.scrub(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int fail(int status, const std::string &why) {
  note(why);
  return status;
}

// The default the option table gives the mount for a number option.
double table_default(std::string_view name) {
  const lvpm_tool::OptionRow *o = lvpm_tool::find_option_spec(name);
  return *lvpm_tool::option_number(*o, lvpm_tool::option_default(*o, lvpm_tool::kHostMount));
}

// A plug-in result code as an exit status, as lvpm has it.
int exit_for(int rc) { return rc < 0 ? 10 - rc : kExitFailure; }

// The table's row for an option as spelt ("--read-ahead"), if the mount
// reads it.
const lvpm_tool::OptionRow *mount_option(std::string_view spelt) {
  if (!spelt.starts_with("--")) return nullptr;
  const lvpm_tool::OptionRow *o = lvpm_tool::find_option_spec(spelt.substr(2));
  return o != nullptr && lvpm_tool::read_by(*o, lvpm_tool::kHostMount) ? o
                                                                       : nullptr;
}

// Stores one option's value in *a: "" or the usage error, which names the
// option and never its value.
std::string take(const lvpm_tool::OptionRow &o, const std::string &value,
                 Args *a) {
  const std::string name = "--" + std::string(o.name);
  if (o.type == lvpm_tool::OptionType::kText ||
      o.type == lvpm_tool::OptionType::kPath) {
    if (value.empty()) return lvpm_tool::option_refusal(o, name);
    std::string *slot = o.name == "plugin"         ? &a->plugin
                        : o.name == "api-key-file" ? &a->key_file
                        : o.name == "api-root"     ? &a->api_root
                                                   : &a->cacert;
    *slot = value;
    return "";
  }
  const std::optional<double> n = lvpm_tool::option_number(o, value);
  if (!n) return lvpm_tool::option_refusal(o, name);
  if (o.name == "timeout") a->timeout = *n;
  else if (o.name == "max-answer") a->max_answer = static_cast<std::size_t>(*n);
  else if (o.name == "read-ahead") a->read_ahead_mib = static_cast<std::size_t>(*n);
  else if (o.name == "listing-ttl") a->listing_ttl_s = static_cast<long>(*n);
  return "";
}

std::string parse(int argc, char **argv, Args *a) {
  a->read_ahead_mib = static_cast<std::size_t>(table_default("read-ahead"));
  a->listing_ttl_s = static_cast<long>(table_default("listing-ttl"));
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-') {
      if (!a->mountpoint.empty()) return "one mount point only";
      a->mountpoint = arg;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      a->help = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    const lvpm_tool::OptionRow *o = mount_option(arg.substr(0, eq));
    if (o == nullptr) return "unknown option " + arg.substr(0, eq);
    if (o->type == lvpm_tool::OptionType::kFlag) {
      if (eq != std::string::npos) return "option " + arg.substr(0, eq) + " takes no value";
      (o->name == "daemon" ? a->daemon : a->allow_other) = true;
      continue;
    }
    if (eq == std::string::npos && i + 1 == argc)
      return "option " + arg + " needs a value";
    const std::string bad =
        take(*o, eq != std::string::npos ? arg.substr(eq + 1) : argv[++i], a);
    if (!bad.empty()) return bad;
  }
  if (!a->help && a->mountpoint.empty()) return "mount needs a MOUNTPOINT";
  return "";
}

// "" when path is an empty folder to mount on, else what is wrong with it.
std::string mountpoint_refusal(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "cannot mount on " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "cannot mount on " + path + ": not a folder";
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return "cannot mount on " + path + ": " + std::strerror(errno);
  bool empty = true;
  while (const dirent *e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  closedir(d);
  return empty ? "" : "cannot mount on " + path + ": the folder is not empty";
}

std::vector<std::string> plugin_places() {
  std::vector<std::string> paths;
  const std::string dir = lvpm_tool::executable_dir();
  if (!dir.empty())
    paths = lvpm_tool::paths_beside(
        dir, {LVPM_PLUGIN_INSTALL_RELPATH, LVPM_PLUGIN_RELPATH, HOST_PLUGIN_FILE});
  paths.emplace_back(HOST_PLUGIN_FILE);
  return paths;
}

// ---------------------------------------------------------------------------
// The file system.

struct Mounted {
  Account *account = nullptr;
  RangeClient *ranges = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec when{};  // every item's time: the listing gives none
  double ttl_s = 1;  // the listing's time to live
  // The entry id each opened path had when last opened: while it stays the
  // same, the kernel's cached pages of it are the file's bytes.
  std::mutex opened_mu;
  std::unordered_map<std::string, std::string> opened;
};

// Whether the kernel may keep the pages it holds of path, now entry id:
// files never change while listed, but a new listing may put another file
// under the same path.
bool same_file_as_before(Mounted &m, const char *path, const std::string &id) {
  std::lock_guard<std::mutex> lock(m.opened_mu);
  auto [it, added] = m.opened.try_emplace(path, id);
  if (added) return false;
  if (it->second == id) return true;
  it->second = id;
  return false;
}

Mounted &mounted() {
  return *static_cast<Mounted *>(fuse_get_context()->private_data);
}

// Runs an operation for FUSE: no exception leaves it. A thread that libfuse
// cancels at the end unwinds through here, and that must go on.
template <typename Fn>
int guarded(Fn &&fn) {
  try {
    return fn();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

void fill_stat(const Tree::Node &n, const Mounted &m, struct stat *st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = n.dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st->st_nlink = n.dir ? 2 : 1;
  st->st_size = n.dir ? 0 : n.size;
  // Readers size their reads by it (cat, cp, dd's default), and the kernel
  // then asks for as much at once: one request of the mount per megabyte
  // instead of per 128 KiB, which FUSE's cost per request makes the limit.
  st->st_blksize = kReadSize;
  st->st_blocks = (st->st_size + 511) / 512;
  st->st_uid = m.uid;
  st->st_gid = m.gid;
  st->st_atim = st->st_mtim = st->st_ctim = m.when;
}

void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
  conn->max_readahead = kReadSize;
  // Listings with attributes, always: op_readdir gives them for folders
  // only, so a walk down the tree needs no lookup a folder, while files
  // (most entries) cost neither libfuse nor the kernel a node.
  conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  cfg->use_ino = 0;
  // The tree changes only with a new listing: what the kernel caches of it
  // lives as long as a listing does, and not longer.
  const Mounted &m = *static_cast<Mounted *>(fuse_get_context()->private_data);
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = m.ttl_s;
  return fuse_get_context()->private_data;
}

int op_getattr(const char *path, struct stat *st, fuse_file_info *) {
  return guarded([&] {
    Mounted &m = mounted();
    const auto tree = m.account->tree();
    const auto at = tree->find(path);
    if (!at) return -ENOENT;
    fill_stat(tree->node(*at), m, st);
    return 0;
  });
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t,
               fuse_file_info *, fuse_readdir_flags flags) {
  return guarded([&] {
    Mounted &m = mounted();
    const auto tree = m.account->tree();
    const auto at = tree->find(path);
    if (!at) return -ENOENT;
    const Tree::Node &dir = tree->node(*at);
    if (!dir.dir) return -ENOTDIR;
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_mode = S_IFDIR;
    filler(buf, ".", &st, 0, fuse_fill_dir_flags{});
    filler(buf, "..", &st, 0, fuse_fill_dir_flags{});
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    for (Tree::Index c : dir.children) {
      const Tree::Node &n = tree->node(c);
      auto fill = fuse_fill_dir_flags{};
      if (plus && n.dir) {
        fill_stat(n, m, &st);
        fill = FUSE_FILL_DIR_PLUS;
      } else {
        std::memset(&st, 0, sizeof st);
        st.st_mode = n.dir ? S_IFDIR : S_IFREG;
      }
      if (filler(buf, n.name.c_str(), &st, 0, fill) != 0) return -ENOMEM;
    }
    return 0;
  });
}

int op_open(const char *path, fuse_file_info *fi) {
  return guarded([&] {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    Mounted &m = mounted();
    const auto tree = m.account->tree();
    const auto at = tree->find(path);
    if (!at) return -ENOENT;
    const Tree::Node &n = tree->node(*at);
    if (n.dir) return -EISDIR;
    std::string why;
    std::optional<std::string> url = m.account->link(n.id, false, &why);
    if (!url) {
      note(n.name + ": " + why);
      return -EIO;
    }
    Account *account = m.account;
    const std::string id = n.id, name = n.name;
    auto again = [account, id, name]() -> std::optional<std::string> {
      std::string reason;
      std::optional<std::string> u = account->link(id, true, &reason);
      if (!u) note(name + ": " + reason);
      return u;
    };
    fi->fh = reinterpret_cast<std::uint64_t>(
        new OpenFile(*m.ranges, std::move(*url), n.size, std::move(again)));
    // Pages read once serve the next reader from memory.
    fi->keep_cache = same_file_as_before(m, path, n.id) ? 1 : 0;
    return 0;
  });
}

struct Free {
  void operator()(void *p) const noexcept { std::free(p); }
};

// Reads into memory of our own that libfuse sends and frees: bytes the
// stream holds as a block of exactly the size asked for go to the kernel
// as they are, without the copy into a buffer of libfuse's.
int op_read_buf(const char *, fuse_bufvec **out, size_t size, off_t off,
                fuse_file_info *fi) {
  return guarded([&] {
    auto *f = reinterpret_cast<OpenFile *>(fi->fh);
    std::unique_ptr<fuse_bufvec, Free> vec(
        static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec))));
    std::unique_ptr<char, Free> mem(static_cast<char *>(std::malloc(size + 1)));
    if (!vec || !mem) return -ENOMEM;
    char *taken = nullptr;
    const long got = f->read(mem.get(), size, off, &taken);
    if (taken != nullptr) mem.reset(taken);
    if (got < 0) return static_cast<int>(got);
    *vec = FUSE_BUFVEC_INIT(static_cast<size_t>(got));
    vec->buf[0].mem = mem.release();
    *out = vec.release();
    return 0;
  });
}

int op_release(const char *, fuse_file_info *fi) {
  delete reinterpret_cast<OpenFile *>(fi->fh);
  fi->fh = 0;
  return 0;
}

int op_statfs(const char *, struct statvfs *sv) {
  return guarded([&] {
    const auto tree = mounted().account->tree();
    std::memset(sv, 0, sizeof *sv);
    sv->f_bsize = sv->f_frsize = 4096;
    sv->f_blocks = static_cast<fsblkcnt_t>((tree->bytes() + 4095) / 4096);
    sv->f_files = tree->size();
    sv->f_namemax = kMaxName;
    sv->f_flag = ST_RDONLY | ST_NOSUID;
    return 0;
  });
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read_buf = op_read_buf;
  ops.release = op_release;
  ops.statfs = op_statfs;
  return ops;
}

// Owners of libfuse's handles.
struct FuseFree {
  void operator()(fuse *f) const noexcept { fuse_destroy(f); }
};
struct LoopConfigFree {
  void operator()(fuse_loop_config *c) const noexcept { fuse_loop_cfg_destroy(c); }
};

// Mounts, serves until unmounted or told to stop, and unmounts.
int serve(const Args &a, Mounted &m) {
  std::vector<std::string> words = {"lvpm-mount", "-o",
                                    "ro,default_permissions,fsname=premiumize,subtype=lvpm"};
  if (a.allow_other) words.back() += ",allow_other";
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = operations();
  std::unique_ptr<fuse, FuseFree> f(fuse_new(&args, &ops, sizeof ops, &m));
  fuse_opt_free_args(&args);
  if (!f) return fail(kExitSetup, "FUSE could not be set up");
  if (fuse_mount(f.get(), a.mountpoint.c_str()) != 0)
    return fail(kExitSetup, "cannot mount on " + a.mountpoint +
                                " (is /dev/fuse there, and fusermount3?)");
  fuse_session *se = fuse_get_session(f.get());
  if (fuse_set_signal_handlers(se) != 0) {
    fuse_unmount(f.get());
    return fail(kExitSetup, "the signal handlers could not be set");
  }
  if (a.daemon) {
    if (fuse_daemonize(0) != 0) {
      fuse_remove_signal_handlers(se);
      fuse_unmount(f.get());
      return fail(kExitSetup, "could not go to the background");
    }
  } else {
    note("the account is mounted on " + a.mountpoint + "; fusermount3 -u " +
         a.mountpoint + " or Ctrl-C unmounts it");
  }
  std::unique_ptr<fuse_loop_config, LoopConfigFree> cfg(fuse_loop_cfg_create());
  if (cfg) {
    // As many idle threads kept as there may be: the API transport keeps a
    // connection per thread, so threads that come and go would leave
    // theirs behind.
    fuse_loop_cfg_set_max_threads(cfg.get(), kThreads);
    fuse_loop_cfg_set_idle_threads(cfg.get(), kThreads);
  }
  const int rc = cfg ? fuse_loop_mt(f.get(), cfg.get()) : fuse_loop(f.get());
  fuse_remove_signal_handlers(se);
  fuse_unmount(f.get());
  // A positive result is the signal that ended the loop: a clean end.
  const int status =
      rc < 0 ? fail(kExitFailure, std::string("FUSE: ") + std::strerror(-rc))
             : kExitOk;
  // Files still open (a player that was playing when told to stop) have
  // streams on threads of their own, which use the account and the range
  // client main() holds: the process ends here, nothing mounted, rather
  // than tear those down under them.
  std::fflush(nullptr);
  _exit(status);
}

constexpr const char *kUsage =
    "usage: lvpm mount [OPTIONS] MOUNTPOINT (see lvpm mount --help)\n";

int main_impl(int argc, char **argv) {
  g_secrets.add(lvpm_tool::key_from_env());
  Args a;
  const std::string usage = parse(argc, argv, &a);
  if (!usage.empty()) return fail(kExitUsage, usage + " (see lvpm mount --help)");
  if (a.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (!a.api_root.empty()) {
    const std::string bad = lvpm_tool::check_api_root(a.api_root);
    if (!bad.empty()) return fail(kExitUsage, "--api-root: " + bad);
  }
  if (const std::string bad = mountpoint_refusal(a.mountpoint); !bad.empty())
    return fail(kExitUsage, bad);
  // The daemon leaves its folder for "/", and the unmount at the end must
  // still find the mount point.
  if (char *full = realpath(a.mountpoint.c_str(), nullptr)) {
    a.mountpoint = full;
    std::free(full);
  }

  std::string why, warning;
  const auto key = lvpm_tool::key_from_usual_sources(
      a.key_file, "pass --api-key-file FILE", &why, &warning);
  if (!key) return fail(kExitSetup, why);
  g_secrets.add(key->text);
  if (!warning.empty()) note(warning);
  std::unique_ptr<lvpm_tool::Plugin> plugin =
      a.plugin.empty() ? lvpm_tool::Plugin::open_first(plugin_places(), &why)
                       : lvpm_tool::Plugin::open(a.plugin, &why);
  if (!plugin) return fail(kExitSetup, why);
  const auto settings = lvpm_tool::settings_json(*plugin, key->text);
  if (!settings) return fail(kExitSetup, "the API key is not valid UTF-8 text");

  lvpm_tool::CurlGlobal curl;
  if (!curl.ok()) return fail(kExitSetup, "libcurl could not be initialised");
  lvpm_tool::CurlOptions opts = lvpm_tool::curl_options(
      *plugin, {kAgent, a.api_root, a.cacert, a.timeout, a.max_answer,
                "--max-answer"});
  lvpm_tool::CurlTransport transport(opts);
  plugin->set_io(transport.io());

  // A refused key mounts nothing.
  const lvpm_tool::Outcome v = plugin->validate(*settings);
  if (v.rc != TROV_OK)
    return fail(exit_for(v.rc),
                lvpm_tool::failure_text(v.rc, v.text, key->source));

  AccountSetup s;
  s.plugin = plugin.get();
  s.settings = *settings;
  s.key_source = key->source;
  s.api_host = a.api_root.empty() ? "" : lvpm_tool::url_host(a.api_root);
  s.ttl = std::chrono::seconds(a.listing_ttl_s);
  s.secrets = &g_secrets;
  Account account(std::move(s));
  if (const std::string bad = account.refresh(); !bad.empty())
    return fail(kExitFailure, bad);
  if (const std::size_t renamed = account.tree()->renamed(); renamed > 0)
    note(std::to_string(renamed) +
         " names were changed to fit the mount (see \"Names\" in lvpm(1))");

  RangeOptions ro;
  ro.timeout_ms = opts.total_timeout_ms;
  ro.read_ahead = a.read_ahead_mib << 20;
  ro.ca_file = a.cacert;
  ro.user_agent = opts.user_agent;
  ro.may_fetch = [&account](const std::string &url) {
    return account.may_fetch(url);
  };
  RangeClient ranges(std::move(ro));

  Mounted m;
  m.account = &account;
  m.ranges = &ranges;
  m.uid = getuid();
  m.gid = getgid();
  clock_gettime(CLOCK_REALTIME, &m.when);
  m.ttl_s = static_cast<double>(a.listing_ttl_s);
  return serve(a, m);
}

}  // namespace
}  // namespace lvpm_mount

int main(int argc, char **argv) {
  try {
    return lvpm_mount::main_impl(argc, argv);
  } catch (const std::exception &e) {
    return lvpm_mount::fail(lvpm_mount::kExitFailure, e.what());
  }
}
