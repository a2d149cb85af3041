// options.cpp: lvpm's command line.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "setup.h"

namespace lvpm_tool {
namespace {

// How an option is stored: a flag, a text, or parsed further in parse().
// An option whose value may be left out takes it only after '='.
struct OptionDef {
  std::string_view name;
  bool download_only;
  bool Args::*flag;
  std::string Args::*text;
  bool value_optional = false;
};

// What a bare --wait waits for, in minutes, and the most it may be given.
constexpr long long kWaitDefault = 60;
constexpr long long kWaitMost = 1440;

constexpr OptionDef kOptions[] = {
    {"--plugin", false, nullptr, &Args::plugin},
    {"--api-key-file", false, nullptr, &Args::key_file},
    {"--api-root", false, nullptr, &Args::api_root},
    {"--cacert", false, nullptr, &Args::cacert},
    {"--timeout", false, nullptr, nullptr},
    {"--max-answer", false, nullptr, nullptr},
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
    {"--wait", true, nullptr, nullptr, true},
};

std::optional<long long> whole_number(const std::string &s) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

const OptionDef *find_option(std::string_view name) {
  for (const OptionDef &o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// Stores the value of the option def (named name) in *a: "" or the usage
// error.
std::string take_value(const OptionDef &def, const std::string &name,
                       const std::string &value, Args *a) {
  if (def.text != nullptr) {
    a->*def.text = value;
  } else if (name == "--timeout") {
    char *end = nullptr;
    errno = 0;
    const double t = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno != 0 || !(t > 0) || t > 86400)
      return "--timeout needs a number of seconds above 0 and at most 86400";
    a->timeout = t;
  } else if (name == "--max-answer") {
    a->max_answer = max_answer_mib(value);
    if (!a->max_answer)
      return "--max-answer needs a whole number of MiB from " +
             std::to_string(kMinMaxAnswerMiB) + " to " +
             std::to_string(kMaxMaxAnswerMiB);
  } else if (name == "--wait") {
    const auto n = whole_number(value);
    if (!n || *n > kWaitMost)
      return "--wait needs a whole number of minutes, at most " +
             std::to_string(kWaitMost);
    a->wait_minutes = n;
  } else {
    const auto n = whole_number(value);
    if (!n) return name + " needs a whole number";
    (name == "--season" ? a->season : a->episode) = n;
  }
  return "";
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
    const std::size_t eq = arg.find('=');
    // Only the name is ever echoed: a value might be a secret.
    const std::string name =
        arg == "-h" ? "--help" : arg == "-q" ? "--quiet" : arg.substr(0, eq);
    const OptionDef *def = find_option(name);
    if (def == nullptr) return "unknown option " + name;
    if (def->download_only) a->download_only.push_back(name);
    if (def->flag != nullptr) {
      if (eq != std::string::npos) return "option " + name + " takes no value";
      a->*def->flag = true;
      continue;
    }
    if (eq == std::string::npos && def->value_optional) {
      a->wait_minutes = kWaitDefault;
      continue;
    }
    if (eq == std::string::npos && i + 1 == argv.size())
      return "option " + name + " needs a value";
    const std::string bad = take_value(
        *def, name, eq != std::string::npos ? arg.substr(eq + 1) : argv[++i], a);
    if (!bad.empty()) return bad;
  }
  if (a->episode && !a->season)
    return "--episode needs --season: give the season the episode is in "
           "(--season 2 --episode 5)";
  if (a->wait_minutes && a->keep_instant_only)
    return "--wait waits for the transfer that --keep-instant-only would "
           "remove: give one of them";
  // Picking an episode means picking it from a season pack.
  if (a->season || a->episode) a->full_season = true;
  return "";
}

}  // namespace lvpm_tool
