// options.cpp: lvpm's command line.
#include "options.h"

#include <string_view>

#include "option_table.h"

namespace lvpm_tool {
namespace {

// Where lvpm keeps each option of the table it reads: a flag, a text, or
// (neither) a number that take_value parses into its own member.
struct Binding {
  std::string_view name;
  bool Args::*flag;
  std::string Args::*text;
};

constexpr Binding kBindings[] = {
    {"plugin", nullptr, &Args::plugin},
    {"api-key-file", nullptr, &Args::key_file},
    {"api-root", nullptr, &Args::api_root},
    {"cacert", nullptr, &Args::cacert},
    {"timeout", nullptr, nullptr},
    {"max-answer", nullptr, nullptr},
    {"season", nullptr, nullptr},
    {"episode", nullptr, nullptr},
    {"wait", nullptr, nullptr},
    {"demo", &Args::demo, nullptr},
    {"json", &Args::json, nullptr},
    {"quiet", &Args::quiet, nullptr},
    {"help", &Args::help, nullptr},
    {"version", &Args::version, nullptr},
    {"full-season", &Args::full_season, nullptr},
    {"keep-instant-only", &Args::keep_instant_only, nullptr},
    {"yes", &Args::yes, nullptr},
};

const Binding *binding_of(std::string_view name) {
  for (const Binding &b : kBindings)
    if (b.name == name) return &b;
  return nullptr;
}

// The table's row for an option as lvpm spells it ("--timeout", or "-q"
// when it comes without a value).
const OptionRow *find_option(std::string_view spelt, bool short_ok) {
  for (const OptionRow &o : kOptionTable) {
    if (!read_by(o, kHostLvpm) && !read_by(o, kHostMount)) continue;
    if (short_ok && spelt.size() == 2 && spelt[0] == '-' &&
        o.short_name != 0 && spelt[1] == o.short_name)
      return &o;
    if (spelt.starts_with("--") && spelt.substr(2) == o.name) return &o;
  }
  return nullptr;
}

// Stores the value of the table's option opt (named name) in *a: "" or
// the usage error.
std::string take_value(const OptionRow &opt, const std::string &name,
                       const std::string &value, Args *a) {
  const Binding *b = binding_of(opt.name);
  if (b != nullptr && b->text != nullptr) {
    a->*b->text = value;
    return "";
  }
  const std::optional<double> n = option_number(opt, value);
  if (!n) return option_refusal(opt, name);
  if (!read_by(opt, kHostLvpm)) return "";  // lvpm-mount keeps it
  if (opt.name == "timeout") a->timeout = *n;
  else if (opt.name == "max-answer")
    a->max_answer = static_cast<std::size_t>(*n);
  else if (opt.name == "wait")
    a->wait_minutes = static_cast<long long>(*n);
  else
    (opt.name == "season" ? a->season : a->episode) =
        static_cast<long long>(*n);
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
    const OptionRow *def = find_option(arg.substr(0, eq), eq == std::string::npos);
    if (def == nullptr) return "unknown option " + arg.substr(0, eq);
    const std::string name = "--" + std::string(def->name);
    if (def->download_only) a->download_only.push_back(name);
    if (!read_by(*def, kHostLvpm)) a->mount_only.push_back(name);
    if (def->type == OptionType::kFlag) {
      if (eq != std::string::npos) return "option " + name + " takes no value";
      const Binding *b = binding_of(def->name);
      if (b != nullptr && b->flag != nullptr) a->*b->flag = true;
      if (read_by(*def, kHostMount)) a->for_mount.push_back(name);
      continue;
    }
    if (eq == std::string::npos && def->value_optional) {
      a->wait_minutes = kWaitDefaultMinutes;
      continue;
    }
    if (eq == std::string::npos && i + 1 == argv.size())
      return "option " + name + " needs a value";
    const std::string value =
        eq != std::string::npos ? arg.substr(eq + 1) : argv[++i];
    const std::string bad = take_value(*def, name, value, a);
    if (!bad.empty()) return bad;
    if (read_by(*def, kHostMount)) a->for_mount.push_back(name + "=" + value);
  }
  if (std::string why = pairing_refusal(
          {a->season.has_value(), a->episode.has_value(),
           a->wait_minutes.has_value(), a->keep_instant_only},
          "--", " ", " ");
      !why.empty())
    return why;
  // Picking an episode means picking it from a season pack.
  if (a->season || a->episode) a->full_season = true;
  return "";
}

}  // namespace lvpm_tool
