// keys.h: where lvpm's API key comes from, and the key kept by lvpm login.
#ifndef LVPM_TOOLS_KEYS_H
#define LVPM_TOOLS_KEYS_H

#include <optional>
#include <string>

#include "options.h"
#include "setup.h"

namespace lvpm_tool {

// The key from the first source that has one: --api-key-file, the
// environment variable, the kept key. Nothing, with *why set, when none has
// one or a file cannot be used. Warns once when others can read the file.
std::optional<Key> find_key(const Args &a, std::string *why);

// A key typed at the terminal without echo, or the first line of standard
// input when that is not a terminal.
std::optional<std::string> read_key_input(std::string *why);

// Writes key to path (mode 0600, whole or not at all) in a folder of mode
// 0700, creating the folders. Returns "" or the reason it failed.
std::string keep_key(const std::string &key, const std::string &path);

// Removes the kept key: true when there was one; *why set on failure.
bool drop_key(const std::string &path, std::string *why);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_KEYS_H
