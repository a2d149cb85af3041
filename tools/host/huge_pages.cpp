// huge_pages.cpp: the hint for large blocks.
#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace lvpm_tool {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this a block is mapped in quickly enough, and mostly comes from the
// allocator's own pages.
constexpr std::size_t kHugeFrom = std::size_t{8} << 20;

}  // namespace

void advise_huge(void *p, std::size_t n) noexcept {
  if (p == nullptr || n < kHugeFrom) return;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (at + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (at + n) & ~(kHugePage - 1);
  if (end > first)
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace lvpm_tool
