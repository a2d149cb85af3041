// help_text.h: lvpm's help, for the whole program and for each command.
#ifndef LVPM_TOOLS_HELP_TEXT_H
#define LVPM_TOOLS_HELP_TEXT_H

#include <optional>
#include <string>
#include <string_view>

namespace lvpm_tool {

// The help for cmd ("" for the program), or nothing for an unknown command.
// A command's help ends with the global options, as the program's does.
std::optional<std::string> help_text(std::string_view cmd);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_HELP_TEXT_H
