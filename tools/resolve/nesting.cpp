// nesting.cpp: folders inside folders, within bounds.
#include "nesting.h"

#include <algorithm>

namespace lvpm_tool {

std::string nesting_refusal(const std::vector<std::string> &open_above,
                            const std::string &folder) {
  // Checked before the depth, so a loop is reported as a loop even at the limit. The match is on
  // the exact string.
  if (std::find(open_above.begin(), open_above.end(), folder) !=
      open_above.end())
    return folder + " is already open above this entry (a folder that holds "
           "itself); not opened again";
  // The count includes the folder itself: with 16 open above, it would be the 17th.
  if (open_above.size() >= kMaxFolderDepth)
    return folder + " lies " + std::to_string(open_above.size() + 1) +
           " folders deep; folders are opened at most " +
           std::to_string(kMaxFolderDepth) + " deep";
  return "";
}

}  // namespace lvpm_tool
