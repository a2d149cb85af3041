// nesting.h: how deep a host opens folders inside folders.
#ifndef LVPM_TOOLS_NESTING_H
#define LVPM_TOOLS_NESTING_H

#include <cstddef>
#include <string>
#include <vector>

namespace lvpm_tool {

// Folders opened inside each other, at most: a service's tree is a few
// levels deep, and a loop the service makes must end.
inline constexpr std::size_t kMaxFolderDepth = 16;

// Why the folder at `folder` may not be opened inside the folders open
// above it (`open_above`, outermost first, named the same way): it is one
// of them, a folder that holds itself, or they are kMaxFolderDepth deep
// already. "" when it may be opened.
std::string nesting_refusal(const std::vector<std::string> &open_above,
                            const std::string &folder);

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_NESTING_H
