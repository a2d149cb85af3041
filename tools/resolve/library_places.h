// library_places.h: where a player's plug-in looks for the client library.
// The places come from the plug-in's own build (lvpm_player_plugin in this
// folder's CMakeLists.txt defines them for each plug-in), so this is read
// where a plug-in is compiled, not where the resolver is.
#ifndef LVPM_TOOLS_RESOLVE_LIBRARY_PLACES_H
#define LVPM_TOOLS_RESOLVE_LIBRARY_PLACES_H

#include <string>
#include <vector>

#include "plugin.h"

#if !defined(PZ_LIBRARY_RELPATH) || !defined(PZ_LIBRARY_INSTALL_RELPATH) || \
    !defined(PZ_LIBRARY_INSTALLED)
#error "a player's plug-in is built with lvpm_player_plugin()"
#endif

namespace pz {

// Where the library may be, first match wins: beside the plug-in, where an
// install puts it relative to the plug-in, where the build tree has it,
// where this build installs it (for a copy of the plug-in elsewhere, such
// as a scripts folder), and last wherever the dynamic loader finds it.
// anchor is any function of the plug-in: a player opens it through
// whatever path it found (a link in a scripts folder), and the places lie
// relative to its real file.
inline std::vector<std::string> library_paths(const void *anchor) {
  return lvpm_tool::places_beside_object(
      anchor,
      {HOST_PLUGIN_FILE, PZ_LIBRARY_INSTALL_RELPATH, PZ_LIBRARY_RELPATH},
      PZ_LIBRARY_INSTALLED);
}

}  // namespace pz

#endif  // LVPM_TOOLS_RESOLVE_LIBRARY_PLACES_H
