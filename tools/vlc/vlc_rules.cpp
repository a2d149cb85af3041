// vlc_rules.cpp: the VLC module's rules for where an entry came from.
#include "vlc_rules.h"

#include <algorithm>

namespace pz {

// Decides whether an address may open, the first refusal winning, and puts a listing in playing
// order. An empty reason refuses silently, since open_access reports only a non-empty one.
Verdict judge(const Target &t, const std::string &url, const Provenance &p) {
  if (!p.ours && (p.served || p.place == Place::kInAList))
    return {false, "refused " + one_line(url) +
                       " from a playlist this module did not make; open it "
                       "yourself"};
  if (adds_transfer(t) && p.preparsing) return {false, ""};  // browsing
  // An unknown place doesn't count as the viewer's own, so write_refusal gets false for it.
  const bool viewers_own =
      !p.ours && !p.served && p.tree && p.place == Place::kTop;
  std::string why = write_refusal(
      t, viewers_own,
      p.tree ? "open it yourself, or add it with lvpm download LINK --yes"
             : "VLC's flat playlist does not show where an entry came from: "
               "open it yourself with --playlist-tree, or add it with lvpm "
               "download LINK --yes");
  if (!why.empty()) return {false, std::move(why)};
  return {true, ""};
}

std::vector<Entry> from_start(std::vector<Entry> entries, int start) {
  // Entries before start move to the end, none dropped: A B C D with start 2 gives C D A B.
  // Testing start > 0 first keeps a negative from casting to a huge size.
  if (start > 0 && static_cast<std::size_t>(start) < entries.size())
    std::rotate(entries.begin(), entries.begin() + start, entries.end());
  return entries;
}

}  // namespace pz
