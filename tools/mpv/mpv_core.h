// mpv_core.h: the parts of the mpv plug-in that need neither mpv nor the
// network: where an entry of mpv's playlist came from, the script options,
// and a playlist as the M3U text mpv reads.
#ifndef LVPM_TOOLS_MPV_MPV_CORE_H
#define LVPM_TOOLS_MPV_MPV_CORE_H

#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pz_core.h"

namespace pz {

// Where each entry of mpv's playlist came from, told by its entry id: the
// viewer (the command line, a loadfile, a playlist file of the viewer's
// own), a playlist the plug-in made, or a playlist from anywhere else,
// whose pz:// and magnet entries the plug-in does not open.
class Lineage {
 public:
  struct Origin {
    enum Kind { kViewer, kOurs, kOther };
    Kind kind = kViewer;
    // For kOurs: the folders open above the entry, outermost first, as
    // address_of writes them.
    std::vector<std::string> folders;
  };

  // mpv starts loading entry id, which opens address.
  void loading(std::int64_t id, const std::string &address);
  // The entry being loaded became a playlist the plug-in made.
  void made_playlist(std::int64_t id);
  // mpv replaced entry id with the n entries numbered from first on: the
  // playlist it opened. Only the latest few thousand are kept; an entry
  // whose range was forgotten is foreign, never the viewer's.
  void expanded(std::int64_t id, std::int64_t first, int n);
  Origin origin(std::int64_t id) const;

 private:
  struct Loaded {
    std::string address;
    bool ours = false;
  };
  struct Range {
    std::int64_t last;
    Origin origin;
  };
  std::map<std::int64_t, Loaded> loaded_;  // the latest few, by id
  std::map<std::int64_t, Range> ranges_;   // by first id
  // The highest id of a range forgotten to keep ranges_ bounded; 0: none.
  std::int64_t forgotten_upto_ = 0;
};

// Reads the pz- entries of mpv's script-opts (the options of the table
// that mpv reads, spelt "pz-NAME"); returns "" or the reason the options
// are unusable. Values are never quoted back: one might be a key.
std::string parse_options(const std::map<std::string, std::string> &opts,
                          Options *out);

// The playlist as M3U text for mpv's memory:// stream, after head (the
// stream's own prefix, so that the text is not copied once more for it).
std::string m3u(const std::vector<Entry> &entries, std::string_view head = {});

// The same text as m3u(entries), handed to put in pieces of about chunk
// bytes each, in order; stops at the first piece put refuses (returns
// false), and returns whether every piece was taken.
bool m3u_pieces(const std::vector<Entry> &entries, std::size_t chunk,
                const std::function<bool(std::string_view)> &put);

}  // namespace pz

#endif  // LVPM_TOOLS_MPV_MPV_CORE_H
