// plugin.h: the plug-in as a host sees it: a shared object opened with
// dlopen, its handler record from trov_get, and the few flat exports the
// hosts call, each looked up with dlsym.
#ifndef LVPM_TOOLS_PLUGIN_H
#define LVPM_TOOLS_PLUGIN_H

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "quarnel-io.h"
#include "trov.h"

namespace lvpm_tool {

// What one operation gave: its result code and either the answer JSON
// (rc == TROV_OK) or the plug-in's one-line message.
struct Outcome {
  int rc = TROV_OK;
  std::string text;
};

// The room an answer's text has past its end: appending this many bytes
// does not move it.
inline constexpr std::size_t kAnswerSpare = 16;

// A listing at least this long is not left in the result slot once copied.
inline constexpr std::size_t kLetGoOfSlot = std::size_t{1} << 20;

// dir (a folder ending in '/') joined with each relative path in turn,
// without repeats: the places a host looks for the plug-in beside itself.
std::vector<std::string> paths_beside(const std::string &dir,
                                      std::initializer_list<const char *> rels);

// The folder holding the running executable, with its trailing '/'; ""
// when it cannot be read.
std::string executable_dir();

// Where a player's plug-in looks for the library, first match wins: each
// of rels from the folder of the shared object that holds `symbol`, taken
// at its real place (a player may load the plug-in through a link, such as
// one in a scripts folder), then `installed` (where an install of this
// build puts the library: a copy of the plug-in, away from its tree, still
// finds it there), then the library's file name through the system's
// loader path.
std::vector<std::string> places_beside_object(
    const void *symbol, std::initializer_list<const char *> rels,
    const char *installed = nullptr);

class Plugin {
 public:
  // Opens the shared object at path; on failure returns null with *err set.
  static std::unique_ptr<Plugin> open(const std::string &path,
                                      std::string *err);
  // Opens the first of paths that exists, a bare file name through the
  // system's loader path; a file that exists but does not load is the
  // failure. On failure *err says where it looked.
  static std::unique_ptr<Plugin> open_first(
      const std::vector<std::string> &paths, std::string *err);
  ~Plugin();
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  // Routes the four operations through the plug-in's scripted transport and
  // the flat exports instead of the handler record and io.
  bool use_fake();
  void set_io(const quarnel_io *io) { io_ = io; }

  Outcome validate(const std::string &settings);
  Outcome list(const std::string &settings, const std::string &path);
  Outcome stream_url(const std::string &settings, const std::string &entry);
  Outcome download(const std::string &settings, const std::string &config);

  int allow_writes(bool on) { return allow_writes_(on ? 1 : 0); }
  const char *base_url() const { return base_url_(); }
  const char *version() const { return version_(); }
  const char *runtime_type() const { return runtime_type_(); }
  // The plug-in's season and episode recogniser; false when it finds none.
  bool season_episode(const char *name, int *season, int *episode) const {
    return parse_se_(name, season, episode) == 1;
  }

  // Scripted transport controls (lvpm_fake_*).
  void fake_reset() { fake_reset_(); }
  int fake_set(const char *method, const std::string &url, int code,
               const std::string &body) {
    return fake_set_(method, url.c_str(), code, body.c_str());
  }

 private:
  Plugin() = default;
  template <typename F>
  bool bind(F *&slot, const char *name, std::string *err);
  // Turns the raw result of one call into an Outcome.
  Outcome collect(int rc, const char *out) const;
  // Runs fn(out, cap) over a fresh output buffer.
  template <typename Fn>
  Outcome call(Fn &&fn) const;

  void *lib_ = nullptr;
  const trov_handler *h_ = nullptr;
  const quarnel_io *io_ = nullptr;
  bool flat_ = false;

  int (*allow_writes_)(int) = nullptr;
  const char *(*result_json_)() = nullptr;
  const char *(*last_error_)() = nullptr;
  const char *(*base_url_)() = nullptr;
  const char *(*version_)() = nullptr;
  const char *(*runtime_type_)() = nullptr;
  int (*parse_se_)(const char *, int *, int *) = nullptr;
  int (*use_fake_)() = nullptr;
  void (*fake_reset_)() = nullptr;
  int (*fake_set_)(const char *, const char *, int, const char *) = nullptr;
  int (*f_validate_)(const char *, char *, int) = nullptr;
  int (*f_list_)(const char *, const char *, char *, int) = nullptr;
  int (*f_stream_)(const char *, const char *, char *, int) = nullptr;
  int (*f_download_)(const char *, const char *, char *, int) = nullptr;
};

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_PLUGIN_H
