// plugin.cpp: loading the plug-in and calling it the way a host does.
#include "plugin.h"


#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace lvpm_tool {
namespace {

// Most answers fit; a larger one is read back from the result slot.
constexpr int kOutCap = 64 * 1024;

}  // namespace

std::string executable_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1);
}

std::vector<std::string> paths_beside(
    const std::string &dir, std::initializer_list<const char *> rels) {
  std::vector<std::string> out;
  for (const char *rel : rels) {
    std::string c = dir + rel;
    if (std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> places_beside_object(
    const void *symbol, std::initializer_list<const char *> rels,
    const char *installed) {
  std::vector<std::string> out;
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    const std::unique_ptr<char, decltype(&std::free)> real(
        realpath(info.dli_fname, nullptr), &std::free);
    std::string dir = real ? real.get() : info.dli_fname;
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "./" : dir.substr(0, slash + 1);
    out = paths_beside(dir, rels);
  }
  if (installed != nullptr && *installed != '\0' &&
      std::find(out.begin(), out.end(), installed) == out.end())
    out.emplace_back(installed);
  out.emplace_back(HOST_PLUGIN_FILE);
  return out;
}

std::unique_ptr<Plugin> Plugin::open(const std::string &path,
                                     std::string *err) {
  std::unique_ptr<Plugin> p(new Plugin());
  dlerror();
  p->lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p->lib_ == nullptr) {
    const char *why = dlerror();
    *err = "cannot load plug-in " + path + ": " +
           (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  const trov_handler *(*get)() = nullptr;
  if (!p->bind(get, "trov_get", err) ||
      !p->bind(p->allow_writes_, "lvpm_allow_writes", err) ||
      !p->bind(p->result_json_, "lvpm_result_json", err) ||
      !p->bind(p->last_error_, "lvpm_last_error", err) ||
      !p->bind(p->base_url_, "lvpm_base_url", err) ||
      !p->bind(p->version_, "lvpm_version", err) ||
      !p->bind(p->runtime_type_, "lvpm_runtime_type", err) ||
      !p->bind(p->parse_se_, "lvpm_parse_season_episode", err))
    return nullptr;
  p->h_ = get();
  if (p->h_ == nullptr || p->h_->validate == nullptr ||
      p->h_->list == nullptr || p->h_->stream_url == nullptr ||
      p->h_->download == nullptr) {
    *err = "plug-in " + path + " has an incomplete handler record";
    return nullptr;
  }
  return p;
}

std::unique_ptr<Plugin> Plugin::open_first(
    const std::vector<std::string> &paths, std::string *err) {
  std::string where, why;
  for (const std::string &path : paths) {
    const bool by_name = path.find('/') == std::string::npos;
    // A file that is there is the one meant: if it cannot be loaded, that
    // is the answer rather than some other copy further on.
    if (!by_name && access(path.c_str(), F_OK) == 0) return open(path, err);
    if (by_name)
      if (std::unique_ptr<Plugin> p = open(path, &why)) return p;
    where += (where.empty() ? "" : ", ") + path +
             (by_name ? " on the system's loader path" : "");
  }
  // One line, as every error of the hosts is.
  *err = "no plug-in found: looked for " +
         (where.empty() ? std::string("nothing") : where) +
         (why.empty() ? "" : " (" + why + ")");
  return nullptr;
}

Plugin::~Plugin() {
  // The scripted routes live as long as the process; hand them back before
  // the code that owns them goes away.
  if (fake_reset_ != nullptr) fake_reset_();
  if (lib_ != nullptr) dlclose(lib_);
}

template <typename F>
bool Plugin::bind(F *&slot, const char *name, std::string *err) {
  void *sym = dlsym(lib_, name);
  if (sym == nullptr) {
    *err = std::string("plug-in does not export ") + name;
    return false;
  }
  slot = reinterpret_cast<F *>(sym);
  return true;
}

bool Plugin::use_fake() {
  std::string err;
  if (!bind(use_fake_, "lvpm_use_fake", &err) ||
      !bind(fake_reset_, "lvpm_fake_reset", &err) ||
      !bind(fake_set_, "lvpm_fake_set", &err) ||
      !bind(f_validate_, "lvpm_validate", &err) ||
      !bind(f_list_, "lvpm_list", &err) ||
      !bind(f_stream_, "lvpm_stream_url", &err) ||
      !bind(f_download_, "lvpm_download", &err))
    return false;
  flat_ = use_fake_() == TROV_OK;
  return flat_;
}

Outcome Plugin::collect(int rc, const char *out) const {
  Outcome o;
  o.rc = rc;
  // The answer with room for a few bytes more (a line end, a JSON reader's
  // padding), so that a large one is not copied again for them.
  auto take = [&o](const char *text) {
    const std::size_t len = std::strlen(text);
    o.text.reserve(len + kAnswerSpare);
    o.text.assign(text, len);
  };
  if (rc == TROV_OK) {
    take(out);
  } else if (rc == TROV_E_BUFFER && *result_json_() != '\0') {
    // Too big for our buffer: the whole answer waits in the result slot.
    o.rc = TROV_OK;
    take(result_json_());
  } else {
    o.text = last_error_();
    if (o.text.empty()) o.text = "operation failed";
  }
  return o;
}

template <typename Fn>
Outcome Plugin::call(Fn &&fn) const {
  std::vector<char> out(kOutCap);
  return collect(fn(out.data(), kOutCap), out.data());
}

Outcome Plugin::validate(const std::string &settings) {
  const char *s = settings.c_str();
  return call([&](char *out, int cap) {
    return flat_ ? f_validate_(s, out, cap) : h_->validate(io_, s, out, cap);
  });
}

Outcome Plugin::list(const std::string &settings, const std::string &path) {
  const char *s = settings.c_str();
  const auto list_of = [&](const char *p) {
    return call([&](char *out, int cap) {
      return flat_ ? f_list_(s, p, out, cap) : h_->list(io_, s, p, out, cap);
    });
  };
  Outcome o = list_of(path.c_str());
  // The thread's result slot keeps its own block of the answer until the
  // next call, which a player makes only when the viewer opens an entry: a
  // large listing would be held twice meanwhile (321 MB more at 1,000,000
  // files). The root's small listing, which sends no request, takes the
  // slot's place and lets that block go.
  if (o.rc == TROV_OK && o.text.size() >= kLetGoOfSlot) (void)list_of("");
  return o;
}

Outcome Plugin::stream_url(const std::string &settings,
                           const std::string &entry) {
  const char *s = settings.c_str();
  return call([&](char *out, int cap) {
    return flat_ ? f_stream_(s, entry.c_str(), out, cap)
                 : h_->stream_url(io_, s, entry.c_str(), out, cap);
  });
}

Outcome Plugin::download(const std::string &settings,
                         const std::string &config) {
  const char *s = settings.c_str();
  return call([&](char *out, int cap) {
    return flat_ ? f_download_(s, config.c_str(), out, cap)
                 : h_->download(io_, s, config.c_str(), out, cap);
  });
}

}  // namespace lvpm_tool
