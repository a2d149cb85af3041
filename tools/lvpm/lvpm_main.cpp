// lvpm: a command-line host for the Premiumize plug-in. It loads the plug-in
// with dlopen, hands it a libcurl transport (or, with --demo, the plug-in's
// own scripted one) and calls the handler record's operations.
#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "curl_io.h"
#include "demo.h"
#include "help_text.h"
#include "keys.h"
#include "lvpm_version.h"
#include "options.h"
#include "plugin.h"
#include "setup.h"
#include "term.h"
#include "trov.h"

namespace lvpm_tool {
namespace {

constexpr const char *kVersion = LVPM_VERSION_TEXT;

// Where lvpm looks for the plug-in, first match wins: relative to its own
// location in an installed tree, then beside it in a build tree, then by file
// name through the system's loader path.
std::vector<std::string> plugin_places() {
  std::vector<std::string> paths;
  const std::string dir = executable_dir();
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

// The text --help or help asks for: "" for the program's, else a command's;
// nothing when no help is asked for.
std::optional<std::string> help_asked(const Args &a) {
  if (a.command == "help")
    return a.help ? "help" : a.pos.empty() ? "" : a.pos[0];
  if (a.help) return a.command;
  return std::nullopt;
}

// The key cmd runs with, where it came from noted in c and the key kept
// from the output; nothing with *why set.
std::optional<std::string> command_key(const Args &a, const Command &cmd,
                                       Context &c, std::string *why) {
  if (cmd.key == KeyFrom::kTyped) {
    const auto k = read_key_input(why);
    if (!k) return std::nullopt;
    add_secret(*k);
    c.key = *k;
    c.key_source =
        isatty(STDIN_FILENO) != 0 ? "the terminal" : "standard input";
    return k;
  }
  if (c.demo) {
    c.key_source = "the demo account";
    return std::string(kDemoKey);
  }
  const auto k = find_key(a, why);
  if (!k) return std::nullopt;
  c.key_source = k->source;
  add_secret(k->text);
  return k->text;
}

// Runs cmd offline, over the plug-in's scripted transport.
int run_demo(const Args &a, const Command &cmd, Context &c) {
  if (!c.plugin->use_fake() || !demo_install(*c.plugin))
    return fail(kExitSetup, "the plug-in's scripted transport is not usable");
  return cmd.handler(a, c);
}

// Runs cmd against the service, over libcurl.
int run_online(const Args &a, const Command &cmd, Context &c) {
  CurlGlobal curl;
  if (!curl.ok()) return fail(kExitSetup, "libcurl could not be initialised");
  Progress progress(!a.quiet);
  CurlOptions opts =
      curl_options(*c.plugin, {std::string("lvpm/") + kVersion, a.api_root,
                               a.cacert, a.timeout, a.max_answer, "--max-answer"});
  opts.observer = &progress;
  if (!a.api_root.empty()) {
    std::string root = a.api_root;
    if (root.back() != '/') root += '/';
    map_address(opts.base_url, root);
  }
  CurlTransport transport(opts);
  c.plugin->set_io(transport.io());
  return cmd.handler(a, c);
}

int main_impl(int argc, char **argv) {
  init_locale();
  add_secret(key_from_env());
  Args a;
  const std::string usage =
      parse(std::vector<std::string>(argv + 1, argv + argc), &a);
  if (!usage.empty()) return fail(kExitUsage, usage + " (see lvpm --help)");
  if (a.version) return version(a);
  if (const auto topic = help_asked(a)) return help(*topic);
  if (a.command.empty())
    return fail(kExitUsage, "no command given (see lvpm --help)");

  const Command *cmd = find_command(a.command);
  const std::string bad = check_command(a, cmd);
  if (!bad.empty()) return fail(kExitUsage, bad + " (see lvpm --help)");
  if (!a.api_root.empty()) {
    const std::string reason = check_api_root(a.api_root);
    if (!reason.empty()) return fail(kExitUsage, "--api-root: " + reason);
  }
  if (cmd->writes != nullptr && !a.yes)
    return fail(exit_for(TROV_E_REFUSED_WRITE),
                a.command + " " + cmd->writes +
                    "; run it again with --yes to go ahead");

  Context c;
  c.demo = a.demo || cmd->key == KeyFrom::kDemo;
  if (cmd->key == KeyFrom::kNone) return cmd->handler(a, c);
  const std::string bad_cacert = c.demo ? "" : check_cacert(a.cacert);
  if (!bad_cacert.empty()) return fail(kExitSetup, bad_cacert);

  std::string why;
  const auto key = command_key(a, *cmd, c, &why);
  if (!key) return fail(kExitSetup, why);
  std::unique_ptr<Plugin> plugin = load_plugin(a, &why);
  if (!plugin) return fail(kExitSetup, why);
  c.plugin = plugin.get();
  const auto settings = settings_json(*plugin, *key);
  if (!settings) return fail(kExitSetup, "the API key is not valid UTF-8 text");
  c.settings = *settings;
  const std::string too_long =
      check_url_argument(a, *cmd, plugin->base_url(), *key);
  if (!too_long.empty()) return fail(kExitUsage, too_long);

  return c.demo ? run_demo(a, *cmd, c) : run_online(a, *cmd, c);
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
