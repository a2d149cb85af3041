// vlc_marks.h: the marks the VLC module puts on the entries of its
// listings, apart from VLC so that they run under the unit tests and the
// sanitizers (VLC cannot load an instrumented module).
#ifndef LVPM_TOOLS_VLC_VLC_MARKS_H
#define LVPM_TOOLS_VLC_VLC_MARKS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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
  struct Kept {
    Mark mark;
    std::string key;
  };
  void *opaque(std::uintptr_t n) const;

  const std::size_t most_;
  // What VLC keeps is a number mixed with this secret of the process, so
  // that no guess stands for a mark.
  const std::uintptr_t secret_;
  std::mutex mu_;
  std::uintptr_t made_ = 0;                   // the last number given out
  std::map<std::uintptr_t, Kept> by_number_;  // oldest first
  std::unordered_map<std::string, std::uintptr_t> by_key_;
};

}  // namespace pz

#endif  // LVPM_TOOLS_VLC_VLC_MARKS_H
