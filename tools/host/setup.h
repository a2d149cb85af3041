// setup.h: what every host here does the same way before its first
// request: the key from its sources, the settings JSON for it, and the
// transport's options for the program.
#ifndef LVPM_TOOLS_SETUP_H
#define LVPM_TOOLS_SETUP_H

#include <optional>
#include <string>
#include <vector>

#include "curl_io.h"
#include "key_file.h"
#include "plugin.h"

namespace lvpm_tool {

// The key in kKeyEnv (key_file.h) without surrounding blanks; "" when it gives none.
std::string key_from_env();

// One place a key may come from, in the order a program asks them.
struct KeySource {
  enum Kind {
    kEnv,        // kKeyEnv, when it gives a key
    kFile,       // the file at path, when a path is given
    kKeptFile,   // the file at path, when one lies there
  };
  Kind kind;
  std::string path;
  std::string label;  // where the key came from, as the program names it
};

struct Key {
  std::string text;
  std::string source;  // the label of the source that gave it
};

// The key from the first source that has one. A file that is named (or lies
// there, for kKeptFile) but holds no usable key is the failure: nothing,
// with *why set, as when no source has one (*why = none). *warning (else
// left alone) says when others may read the file the key came from.
std::optional<Key> read_key(const std::vector<KeySource> &sources,
                            const std::string &none, std::string *why,
                            std::string *warning);

// Where lvpm login keeps the key, and every host finds it:
// $XDG_CONFIG_HOME/lvpm/api-key, by default ~/.config/lvpm/api-key; "" when
// there is no home folder to put it in.
std::string kept_key_path();

// The key from the usual sources, the first that has one, as git, curl and
// rclone order theirs (the command line, then the environment, then stored
// configuration): the key file the user named for this run (key_file, ""
// for none), kKeyEnv, the key lvpm login kept. key_file_hint says how the
// program's user names a key file ("pass --api-key-file FILE"), for the
// message when no source has one.
std::optional<Key> key_from_usual_sources(const std::string &key_file,
                                          const std::string &key_file_hint,
                                          std::string *why,
                                          std::string *warning);

// The settings JSON the plug-in takes for key, its runtime type as the
// plug-in names it; nothing when the key is not valid UTF-8 text.
std::optional<std::string> settings_json(const Plugin &plugin,
                                         const std::string &key);

// seconds as whole milliseconds, at least 1.
long timeout_ms(double seconds);

// What a program chose for its transport.
struct HostChoices {
  std::string agent;     // the user agent's first word, "NAME/VERSION"
  std::string api_root;  // "" or the root the API is mapped onto
  std::string ca_file;   // "" or the certificates to trust instead
  std::optional<double> timeout_s;  // none: the transport's default
  std::optional<std::size_t> max_answer_mib;  // none: the transport's default
  std::string max_answer_option;  // the option that sets it, as the program names it
};

// The bounds of a max-answer option, in MiB.
inline constexpr std::size_t kMinMaxAnswerMiB = 1;
inline constexpr std::size_t kMaxMaxAnswerMiB = 65536;

// value as a max-answer option's whole number of MiB within those bounds;
// nothing when it is not one.
std::optional<std::size_t> max_answer_mib(const std::string &value);

// The transport's options for the plug-in's API and the program's choices;
// the program adds what only it has (an observer, a cancel flag).
CurlOptions curl_options(const Plugin &plugin, const HostChoices &c);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_SETUP_H
