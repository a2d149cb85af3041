// vlc_rules.h: what the VLC module decides about an address from where its
// entry came from, apart from VLC so that it runs under the unit tests and
// the sanitizers. pz_vlc.cpp learns the facts from VLC; this judges them.
#ifndef LVPM_TOOLS_VLC_VLC_RULES_H
#define LVPM_TOOLS_VLC_VLC_RULES_H

#include <string>
#include <vector>

#include "pz_core.h"

namespace pz {

// Where VLC's playlist shows the entry being opened.
enum class Place {
  kTop,      // directly in the playlist or the media library
  kInAList,  // inside a node: an entry of a playlist VLC loaded
  kUnknown,  // not in a playlist (an open made only to read details)
};

// Where the entry being opened came from, as far as VLC tells it.
struct Provenance {
  bool ours = false;    // it carries the mark of one of our listings
  bool served = false;  // it comes from a playlist that a file we handed
                        // to VLC turned out to be
  Place place = Place::kUnknown;
  bool tree = false;  // VLC keeps playlists as nodes (--playlist-tree)
  bool preparsing = false;  // VLC opens it only to read its details
};

struct Verdict {
  bool open = false;
  std::string why;  // for a refusal, the line to show; "" to decline quietly
};

// Whether the module opens t (written url) from an entry of provenance p.
// An entry without our mark inside a node, or from a served file, comes
// from a playlist the module did not make; an address that adds a
// transfer is opened only from an entry shown to be the viewer's (at the
// top of a playlist that keeps playlists as nodes: VLC's flat playlist
// puts a playlist's entries there too), and never while preparsing.
Verdict judge(const Target &t, const std::string &url, const Provenance &p);

// A listing as VLC plays it, from its first entry (nothing an access
// hands VLC 3 says otherwise): one that should begin further on (an
// episode asked for from a pack) begins there and runs to the end, and the
// entries before it follow, so the whole season stays in the list.
std::vector<Entry> from_start(std::vector<Entry> entries, int start);

}  // namespace pz

#endif  // LVPM_TOOLS_VLC_VLC_RULES_H
