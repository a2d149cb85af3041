// demo.h: a made-up Premiumize account served by the plug-in's scripted
// transport, so every command of lvpm works offline with --demo.
#ifndef LVPM_TOOLS_DEMO_H
#define LVPM_TOOLS_DEMO_H

#include <string>
#include <vector>

#include "plugin.h"

namespace lvpm_tool {

// The key every demo request carries; it opens nothing anywhere else.
inline constexpr const char *kDemoKey = "lvpmdemokey00001";

// Registers the account's answers (account, transfers, files, folders, item
// details, one web link answering with a magnet). Returns false when the
// scripted transport refused a route.
bool demo_install(Plugin &p);

// Scripts transfer/create, transfer/directdl and transfer/delete for one
// download of link, since those answers depend on what is added.
bool demo_prepare_download(Plugin &p, const std::string &link);

// Links the demo account knows, for the tour and the help text.
struct DemoLinks {
  std::string season_pack;  // cached, holds S02E01 to S02E08
  std::string uncached;     // not in the cache
  std::string web_magnet;   // a web link answering with a magnet
};
const DemoLinks &demo_links();

// Ids used by the tour.
inline constexpr const char *kDemoNestedFolder = "fQw3rTy9UiOp0AsDfGhJkLz";
inline constexpr const char *kDemoStreamItem = "fSp1r1tedAwayGh1bl12001";

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_DEMO_H
