// options.cpp: lvpm's command line.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace lvpm_tool {
namespace {

// How an option is stored: a flag, a text, or parsed further in parse().
struct OptionDef {
  std::string_view name;
  bool download_only;
  bool Args::*flag;
  std::string Args::*text;
};

constexpr OptionDef kOptions[] = {
    {"--plugin", false, nullptr, &Args::plugin},
    {"--api-key-file", false, nullptr, &Args::key_file},
    {"--api-root", false, nullptr, &Args::api_root},
    {"--cacert", false, nullptr, &Args::cacert},
    {"--timeout", false, nullptr, nullptr},
    {"--demo", false, &Args::demo, nullptr},
    {"--json", false, &Args::json, nullptr},
    {"--quiet", false, &Args::quiet, nullptr},
    {"--help", false, &Args::help, nullptr},
    {"--version", false, &Args::version, nullptr},
    {"--season", true, nullptr, nullptr},
    {"--episode", true, nullptr, nullptr},
    {"--full-season", true, &Args::full_season, nullptr},
    {"--keep-instant-only", true, &Args::keep_instant_only, nullptr},
    {"--yes", true, &Args::yes, nullptr},
};

std::optional<long long> whole_number(const std::string &s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

}  // namespace

std::string parse(const std::vector<std::string> &argv, Args *a) {
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string &arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      (a->command.empty() ? a->command : a->pos.emplace_back()) = arg;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") {
      a->help = true;
      continue;
    }
    if (arg == "-q") {
      a->quiet = true;
      continue;
    }
    const std::size_t eq = arg.find('=');
    // Only the name is ever echoed: a value might be a secret.
    const std::string name = arg.substr(0, eq);
    const OptionDef *opt_def = nullptr;
    for (const OptionDef &o : kOptions)
      if (o.name == name) opt_def = &o;
    if (opt_def == nullptr) return "unknown option " + name;
    if (opt_def->download_only) a->download_only.push_back(name);
    if (opt_def->flag != nullptr) {
      if (eq != std::string::npos) return "option " + name + " takes no value";
      a->*opt_def->flag = true;
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      value = argv[++i];
    } else {
      return "option " + name + " needs a value";
    }
    if (opt_def->text != nullptr) {
      a->*opt_def->text = value;
    } else if (name == "--timeout") {
      char *end = nullptr;
      errno = 0;
      const double t = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || errno != 0 || !(t > 0) ||
          t > 86400)
        return "--timeout needs a number of seconds above 0 and at most "
               "86400";
      a->timeout = t;
    } else {
      const auto n = whole_number(value);
      if (!n) return name + " needs a whole number";
      (name == "--season" ? a->season : a->episode) = n;
    }
  }
  // Picking an episode means picking it from a season pack.
  if (a->season || a->episode) a->full_season = true;
  return "";
}

std::string check_command(const Args &a) {
  struct Arity {
    std::string_view cmd;
    std::size_t min, max;
    const char *needs;
  };
  constexpr Arity kArity[] = {
      {"validate", 0, 0, ""},        {"ls", 0, 1, ""},
      {"stream", 1, 1, "an entry ID"}, {"download", 1, 1, "a LINK"},
      {"login", 0, 0, ""},           {"logout", 0, 0, ""},
      {"tour", 0, 0, ""},            {"help", 0, 1, ""}};
  const Arity *ar = nullptr;
  for (const Arity &x : kArity)
    if (x.cmd == a.command) ar = &x;
  if (ar == nullptr) return "unknown command " + a.command;
  if (a.pos.size() < ar->min) return a.command + " needs " + ar->needs;
  if (a.pos.size() > ar->max) return "too many arguments for " + a.command;
  if (a.command != "download" && !a.download_only.empty())
    return a.download_only.front() + " is an option of download";
  if (a.demo && !a.api_root.empty())
    return "--demo runs offline; --api-root does not apply";
  if (a.demo && (a.command == "login" || a.command == "logout"))
    return "--demo needs no key; " + a.command + " does not apply";
  return "";
}

}  // namespace lvpm_tool
