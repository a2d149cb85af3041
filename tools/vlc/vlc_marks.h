// vlc_marks.h: the marks the VLC module puts on the entries of its
// listings, apart from VLC so that they run under the unit tests and the
// sanitizers (VLC cannot load an instrumented module).
#ifndef LVPM_TOOLS_VLC_VLC_MARKS_H
#define LVPM_TOOLS_VLC_VLC_MARKS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pz_core.h"

namespace pz {

// An entry one of our listings built, and the folders open above it
// (outermost first, as pz::address_of writes them). VLC holds the mark as
// the entry's opaque and may open it at any time.
struct Mark {
  Entry entry;
  std::vector<std::string> chain;
};

// The marks of the latest `most` entries listed; the oldest are reclaimed,
// so a huge listing never stops later ones from opening (an entry whose
// mark went opens as one not of ours). A mark is told by a number, never
// by an address: no number is given out twice, so an entry whose mark was
// reclaimed never finds another's. Any thread may call.
class Marks {
 public:
  static constexpr std::size_t kDefaultMost = 100000;
  explicit Marks(std::size_t most = kDefaultMost);

  // The opaque for e below chain (never null), the same one for the same
  // entry again.
  void *make(const Entry &e, const std::vector<std::string> &chain);

  // A copy of the mark p stands for, when it is one of ours still kept; p
  // is never followed.
  bool find(const void *p, Mark *out);

 private:
  // Marks lie packed one after another in blocks that never move: a mark
  // of its own strings, entry and chain, with two maps over them, took
  // about 1 KB an entry, 85 MiB of VLC's peak at 100,000 files.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0, used = 0;
    std::uintptr_t last = 0;  // the number of the last mark it holds
  };
  void *opaque(std::uintptr_t n) const;
  char *room(std::size_t n);
  void reclaim();

  const std::size_t most_;
  // What VLC keeps is a number mixed with this secret of the process, so
  // that no guess stands for a mark.
  const std::uintptr_t secret_;
  std::mutex mu_;
  std::uintptr_t made_ = 0;  // the last number given out
  // The marks kept, numbers made_ - kept_.size() + 1 to made_, in order;
  // each is its own key below, so the same entry finds its mark again.
  std::deque<std::string_view> kept_;
  std::deque<Block> blocks_;  // oldest first
  std::unordered_map<std::string_view, std::uintptr_t> by_text_;
  std::string packing_;  // the mark being made
};

}  // namespace pz

#endif  // LVPM_TOOLS_VLC_VLC_MARKS_H
