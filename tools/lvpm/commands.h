// commands.h: lvpm's commands, each over a loaded plug-in.
#ifndef LVPM_TOOLS_COMMANDS_H
#define LVPM_TOOLS_COMMANDS_H

#include <string>

#include "options.h"
#include "plugin.h"

namespace lvpm_tool {

struct Context {
  Plugin *plugin = nullptr;
  std::string settings;    // the settings JSON, key included
  std::string key;         // for login: the key to keep once accepted
  std::string key_source;  // where the key came from, for validate
  bool demo = false;
};

// Runs a.command; returns the exit status.
int run(const Args &a, Context &c);

// Refuses an ls or stream argument that would not fit in a request URL to
// base_url with the key key: "" or the usage error.
std::string check_url_argument(const Args &a, const std::string &base_url,
                               const std::string &key);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_COMMANDS_H
