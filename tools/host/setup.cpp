// setup.cpp: the key, the settings and the transport's options, the same
// way in every host.
#include "setup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "json_text.h"
#include "key_file.h"

namespace lvpm_tool {

// Gathers what a host needs before its first request. key_from_usual_sources lists the places to
// look and hands them to read_key, which takes the environment's key through key_from_env and a
// file's through read_key_file; the text found then goes into settings_json. curl_options works
// apart from the key and turns a program's choices into transport options, with timeout_ms
// converting the seconds.
std::string key_from_env() {
  const char *env = std::getenv(kKeyEnv);
  return trim(env != nullptr ? env : "");
}

std::optional<Key> read_key(const std::vector<KeySource> &sources,
                            const std::string &none, std::string *why,
                            std::string *warning) {
  for (const KeySource &s : sources) {
    if (s.kind == KeySource::kEnv) {
      std::string key = key_from_env();
      if (!key.empty()) return Key{std::move(key), s.label};
      continue;
    }
    const bool kept = s.kind == KeySource::kKeptFile;
    struct stat st;
    // lstat does not follow links, so a dangling symlink at the kept path still counts as present
    // and goes on to read_key_file. A named file is not checked here, so a missing one gets there
    // too.
    if (s.path.empty() || (kept && lstat(s.path.c_str(), &st) != 0)) continue;
    std::optional<std::string> key = read_key_file(
        s.path, why, warning, kept ? KeyFile::kStored : KeyFile::kNamed);
    // A file that fails ends the search, so a later source never silently replaces the key the
    // user pointed at.
    if (!key) return std::nullopt;
    return Key{std::move(*key), s.label};
  }
  *why = none;
  return std::nullopt;
}

std::string kept_key_path() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is to be ignored.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/lvpm/api-key";
  const char *home = std::getenv("HOME");
  // read_key skips the kept file when its path is empty.
  if (home == nullptr || home[0] != '/') return "";
  return std::string(home) + "/.config/lvpm/api-key";
}

std::optional<Key> key_from_usual_sources(const std::string &key_file,
                                          const std::string &key_file_hint,
                                          std::string *why,
                                          std::string *warning) {
  const std::string kept = kept_key_path();
  return read_key(
      {{KeySource::kFile, key_file, "the key file " + key_file},
       {KeySource::kEnv, "", std::string("the environment variable ") + kKeyEnv},
       {KeySource::kKeptFile, kept, "the key kept by lvpm login (" + kept + ")"}},
      std::string("no API key: run lvpm login, set ") + kKeyEnv + " or " +
          key_file_hint,
      why, warning);
}

std::optional<std::string> settings_json(const Plugin &plugin,
                                         const std::string &key) {
  return JsonWriter()
      .str("RuntimeType", plugin.runtime_type())
      .str("APIKey", key)
      .text();
}

long timeout_ms(double seconds) {
  // 2.5 gives 2500; 0.0004 rounds to 0 and is raised to 1, since libcurl takes a timeout of 0 as
  // no limit.
  return std::max(1L, static_cast<long>(std::llround(seconds * 1000)));
}

std::optional<std::size_t> max_answer_mib(const std::string &value) {
  // Five digits at most keep stoul from throwing on overflow, and digits alone shut out "-1",
  // which it would wrap to a huge number. "99999" passes here and fails the range check.
  if (value.empty() || value.size() > 5 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::size_t n = std::stoul(value);
  if (n < kMinMaxAnswerMiB || n > kMaxMaxAnswerMiB) return std::nullopt;
  return n;
}

CurlOptions curl_options(const Plugin &plugin, const HostChoices &c) {
  CurlOptions o;
  o.base_url = plugin.base_url();
  o.api_root = c.api_root;
  o.ca_file = c.ca_file;
  o.user_agent = c.agent + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
  if (c.timeout_s) o.total_timeout_ms = timeout_ms(*c.timeout_s);
  // Shifting by 20 turns MiB into bytes: 16 becomes 16777216.
  if (c.max_answer_mib) o.max_body = *c.max_answer_mib << 20;
  o.max_body_option = c.max_answer_option;
  return o;
}

}  // namespace lvpm_tool
