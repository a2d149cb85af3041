// options.h: lvpm's command line.
#ifndef LVPM_TOOLS_OPTIONS_H
#define LVPM_TOOLS_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

namespace lvpm_tool {

struct Args {
  std::string command;
  std::vector<std::string> pos;
  std::string plugin, key_file, api_root, cacert;
  std::optional<double> timeout;
  std::optional<std::size_t> max_answer;  // MiB
  bool demo = false, json = false, help = false, version = false;
  bool quiet = false;
  bool yes = false, full_season = false, keep_instant_only = false;
  std::optional<long long> season, episode;
  std::optional<long long> wait_minutes;  // download --wait
  std::vector<std::string> download_only;  // such options given, by name
  // The options lvpm-mount reads, as given ("--timeout=5", "--daemon"),
  // for lvpm mount to pass on; and those only the mount reads, by name.
  std::vector<std::string> for_mount;
  std::vector<std::string> mount_only;
};

// Reads argv (without the program name) into *a. Returns "" or the usage
// error, which names an option but never echoes its value.
std::string parse(const std::vector<std::string> &argv, Args *a);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_OPTIONS_H
