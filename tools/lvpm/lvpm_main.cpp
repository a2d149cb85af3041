// lvpm: a command-line host for the Premiumize plug-in. It loads the plug-in
// with dlopen, hands it a libcurl transport (or, with --demo, the plug-in's
// own scripted one) and calls the handler record's operations.
#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "curl_io.h"
#include "demo.h"
#include "help_text.h"
#include "json_text.h"
#include "keys.h"
#include "lvpm_version.h"
#include "options.h"
#include "plugin.h"
#include "term.h"
#include "trov.h"

namespace lvpm_tool {
namespace {

constexpr const char *kVersion = LVPM_VERSION_TEXT;

// The folder holding the running executable, with its trailing '/'.
std::string own_dir() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  return dir.substr(0, dir.rfind('/') + 1);
}

// Where lvpm looks for the plug-in, first match wins: relative to its own
// location in an installed tree, then beside it in a build tree, then by file
// name through the system's loader path.
std::vector<std::string> plugin_places() {
  std::vector<std::string> paths;
  const std::string dir = own_dir();
  if (!dir.empty())
    paths = paths_beside(dir, {LVPM_PLUGIN_INSTALL_RELPATH,
                               LVPM_PLUGIN_RELPATH, HOST_PLUGIN_FILE});
  paths.emplace_back(HOST_PLUGIN_FILE);
  return paths;
}

// The plug-in named by --plugin, or the first found; on failure *why says
// where lvpm looked.
std::unique_ptr<Plugin> load_plugin(const Args &a, std::string *why) {
  if (!a.plugin.empty()) return Plugin::open(a.plugin, why);
  std::unique_ptr<Plugin> p = Plugin::open_first(plugin_places(), why);
  if (!p) *why += "; name it with --plugin PATH";
  return p;
}

int help(std::string_view cmd) {
  const auto text = help_text(cmd);
  if (!text) return fail(kExitUsage, "unknown command " + std::string(cmd));
  say(*text);
  return kExitOk;
}

int version(const Args &a) {
  const curl_version_info_data *cv = curl_version_info(CURLVERSION_NOW);
  std::string why;
  const std::unique_ptr<Plugin> plugin = load_plugin(a, &why);
  say(std::string("lvpm ") + kVersion + "\nplug-in " +
      (plugin ? printable(plugin->version()) : "not loaded") + "\nlibcurl " +
      cv->version + " (" + (cv->ssl_version != nullptr ? cv->ssl_version
                                                       : "no TLS") +
      ")\n");
  return plugin ? kExitOk : fail(kExitSetup, why);
}

// A --cacert file that cannot be read fails before any request is made.
std::string check_cacert(const std::string &path) {
  if (path.empty()) return "";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "cannot read --cacert file " + path + ": " + std::strerror(errno);
  char byte;
  const ssize_t n = read(fd, &byte, 1);
  const int err = errno;
  close(fd);
  if (n < 0)
    return "cannot read --cacert file " + path + ": " +
           (err == EISDIR ? std::string("it is a directory") : std::strerror(err));
  if (n == 0) return "--cacert file " + path + " is empty";
  return "";
}

int main_impl(int argc, char **argv) {
  init_locale();
  {
    const char *env = std::getenv(kKeyEnv);
    if (env != nullptr) add_secret(trim(env));
  }
  Args a;
  const std::string usage =
      parse(std::vector<std::string>(argv + 1, argv + argc), &a);
  if (!usage.empty()) return fail(kExitUsage, usage + " (see lvpm --help)");
  if (a.version) return version(a);
  if (a.command == "help")
    return help(a.help ? "help" : a.pos.empty() ? "" : a.pos[0]);
  if (a.command.empty()) {
    if (a.help) return help("");
    return fail(kExitUsage, "no command given (see lvpm --help)");
  }
  if (a.help) return help(a.command);
  const std::string bad = check_command(a);
  if (!bad.empty()) return fail(kExitUsage, bad + " (see lvpm --help)");
  if (!a.api_root.empty()) {
    const std::string reason = check_api_root(a.api_root);
    if (!reason.empty()) return fail(kExitUsage, "--api-root: " + reason);
  }
  if (a.command == "download" && !a.yes)
    return fail(exit_for(TROV_E_REFUSED_WRITE),
                "download adds a transfer to your account; run it again "
                "with --yes to go ahead");

  Context c;
  c.demo = a.demo || a.command == "tour";
  if (a.command == "logout") return run(a, c);
  const std::string bad_cacert = c.demo ? "" : check_cacert(a.cacert);
  if (!bad_cacert.empty()) return fail(kExitSetup, bad_cacert);

  std::string key = kDemoKey;
  if (a.command == "login") {
    std::string why;
    const auto k = read_key_input(&why);
    if (!k) return fail(kExitSetup, why);
    key = *k;
    add_secret(key);
    c.key = key;
  } else if (!c.demo) {
    std::string why;
    const auto k = find_key(a, &why);
    if (!k) return fail(kExitSetup, why);
    key = k->text;
    c.key_source = k->source;
    add_secret(key);
  } else {
    c.key_source = "the demo account";
  }
  const auto settings =
      JsonWriter().str("RuntimeType", "Premiumize").str("APIKey", key).text();
  if (!settings) return fail(kExitSetup, "the API key is not valid UTF-8 text");
  c.settings = *settings;

  std::string why;
  std::unique_ptr<Plugin> plugin = load_plugin(a, &why);
  if (!plugin) return fail(kExitSetup, why);
  c.plugin = plugin.get();
  const std::string too_long = check_url_argument(a, plugin->base_url(), key);
  if (!too_long.empty()) return fail(kExitUsage, too_long);

  if (c.demo) {
    if (!plugin->use_fake() || !demo_install(*plugin))
      return fail(kExitSetup, "the plug-in's scripted transport is not usable");
    return run(a, c);
  }

  CurlGlobal curl;
  if (!curl.ok()) return fail(kExitSetup, "libcurl could not be initialised");
  Progress progress(!a.quiet);
  CurlOptions opts;
  opts.base_url = plugin->base_url();
  opts.api_root = a.api_root;
  opts.ca_file = a.cacert;
  opts.observer = &progress;
  opts.user_agent = std::string("lvpm/") + kVersion + " libcurl/" +
                    curl_version_info(CURLVERSION_NOW)->version;
  if (a.timeout) {
    opts.total_timeout_ms =
        std::max(1L, static_cast<long>(std::llround(*a.timeout * 1000)));
  }
  if (!a.api_root.empty()) {
    std::string root = a.api_root;
    if (root.back() != '/') root += '/';
    map_address(opts.base_url, root);
  }
  CurlTransport transport(opts);
  plugin->set_io(transport.io());
  return run(a, c);
}

}  // namespace
}  // namespace lvpm_tool

int main(int argc, char **argv) {
  try {
    return lvpm_tool::main_impl(argc, argv);
  } catch (const std::exception &e) {
    return lvpm_tool::fail(lvpm_tool::kExitFailure, e.what());
  }
}
