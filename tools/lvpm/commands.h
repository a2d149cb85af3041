// commands.h: lvpm's commands, each over a loaded plug-in, and the table
// that says what each one takes and needs.
#ifndef LVPM_TOOLS_COMMANDS_H
#define LVPM_TOOLS_COMMANDS_H

#include <cstddef>
#include <string>
#include <string_view>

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

// The key a command runs with.
enum class KeyFrom {
  kNone,     // none: it runs without the plug-in
  kAccount,  // the account's, from its sources (the demo's with --demo)
  kTyped,    // typed in (or piped) for the command to keep
  kDemo,     // the demo account's: the command always runs offline
};

struct Command {
  std::string_view name;
  std::size_t min_args, max_args;
  const char *missing;  // what a missing argument is, for the usage error
  KeyFrom key;
  // What it changes in the account, for the refusal without --yes; null
  // for a command that only reads. Only such a command takes the options
  // of download (--yes, --season, ...).
  const char *writes;
  bool arg_in_url;  // its argument goes into a request URL
  int (*handler)(const Args &a, Context &c);
};

// The command named name, or null.
const Command *find_command(std::string_view name);

// Returns "" or the usage error for the command cmd (null: unknown) and the
// arguments and options a gives it.
std::string check_command(const Args &a, const Command *cmd);

// Runs a.command; returns the exit status.
int run(const Args &a, Context &c);

// Refuses an argument of cmd that would not fit in a request URL to
// base_url with the key key: "" or the usage error.
std::string check_url_argument(const Args &a, const Command &cmd,
                               const std::string &base_url,
                               const std::string &key);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_COMMANDS_H
