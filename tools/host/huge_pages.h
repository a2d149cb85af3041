// huge_pages.h: large fresh blocks mapped in by the 2 MiB page.
#ifndef LVPM_TOOLS_HUGE_PAGES_H
#define LVPM_TOOLS_HUGE_PAGES_H

#include <cstddef>

namespace lvpm_tool {

// Marks the whole 2 MiB pages inside the block of n bytes at p for
// transparent huge pages when the block is large (a hint the kernel may
// ignore): an answer of hundreds of megabytes is then mapped in at first
// touch in a few hundred steps instead of one step per 4 KiB page.
void advise_huge(void *p, std::size_t n) noexcept;

}  // namespace lvpm_tool

#endif  // LVPM_TOOLS_HUGE_PAGES_H
