// resume.h: where mpv would start one of the plug-in's playlists.
//
// mpv starts a playlist it is handed at the first entry that has a saved
// position ("watch later" state), a file named by the MD5 of the entry's
// address in its watch-later folder. It looks for that file entry by entry,
// which for a listing of a million entries took mpv longer than taking the
// playlist in (2.6 of 4.4 s). The plug-in reads the folder once instead,
// finds the same entry, and tells mpv where to start.
#ifndef LVPM_TOOLS_MPV_RESUME_H
#define LVPM_TOOLS_MPV_RESUME_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pz_core.h"

namespace pz {

// The MD5 digest of text in upper-case hex, as mpv names a saved position.
std::string md5_hex(std::string_view text);

// The names in the folders that are saved positions (32 upper-case hex
// digits); folders that cannot be read hold none.
std::unordered_set<std::string> saved_positions(
    const std::vector<std::string> &folders);

// The index of the first entry with a saved position, 0 when none has one.
std::size_t first_to_resume(const std::vector<Entry> &entries,
                            const std::unordered_set<std::string> &saved);

}  // namespace pz

#endif  // LVPM_TOOLS_MPV_RESUME_H
