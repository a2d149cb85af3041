// one_copy.h: one copy of a player's plug-in at work in a process. A
// viewer may have the package's copy and one of their own (in a scripts or
// plug-in folder) both loaded: each would open every address, and each
// would take the other's playlists for foreign ones.
#ifndef LVPM_TOOLS_RESOLVE_ONE_COPY_H
#define LVPM_TOOLS_RESOLVE_ONE_COPY_H

#include <string>

namespace pz {

// A claim on a name for this process, held while the object lives: an
// abstract local socket named after the process and the name, which no
// other object of the process (another copy of the plug-in, with its own
// globals) can bind while this one holds it. Needs no file and leaves
// nothing behind.
class ProcessClaim {
 public:
  explicit ProcessClaim(const std::string &name);
  ~ProcessClaim();
  ProcessClaim(const ProcessClaim &) = delete;
  ProcessClaim &operator=(const ProcessClaim &) = delete;

  // Whether this object holds the claim; false when another holds it, or
  // when the system gave no socket (see taken()).
  bool held() const { return fd_ >= 0; }
  // Whether another object of the process holds it.
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

// Whether this copy of the plug-in is the one at work: the first of the
// copies in the process to ask, for the life of the process (or every one,
// when the system gives no socket to claim with). player names the
// plug-in ("mpv", "vlc"); each copy keeps its own answer.
bool first_copy(const char *player);

}  // namespace pz

#endif  // LVPM_TOOLS_RESOLVE_ONE_COPY_H
