// vlc_marks.cpp: marks that are reclaimed and cannot be forged.
#include "vlc_marks.h"

#include <random>

namespace pz {
namespace {

// Numbers stay far below the high bit, which the secret sets: an opaque is
// never null.
std::uintptr_t draw_secret(const void *self) {
  constexpr std::uintptr_t kHigh = std::uintptr_t{1}
                                   << (8 * sizeof(std::uintptr_t) - 1);
  std::uintptr_t s = reinterpret_cast<std::uintptr_t>(self);
  try {
    std::random_device r;
    s ^= static_cast<std::uintptr_t>(r()) << 20 ^ r();
  } catch (...) {
    // No random source: the address alone still keeps guesses unlikely.
  }
  return s | kHigh;
}

}  // namespace

Marks::Marks(std::size_t most) : most_(most), secret_(draw_secret(this)) {}

void *Marks::opaque(std::uintptr_t n) const {
  return reinterpret_cast<void *>(n ^ secret_);
}

void *Marks::make(const Entry &e, const std::vector<std::string> &chain) {
  std::string key = e.url + '\n' + e.title + '\n' + e.link;
  for (const Track &t : e.subs) key += '\n' + t.url;
  key += '\x01';
  for (const std::string &c : chain) key += c + '/';
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end())
    return opaque(it->second);
  const std::uintptr_t n = ++made_;
  by_number_.emplace(n, Kept{Mark{e, chain}, key});
  by_key_.emplace(std::move(key), n);
  while (by_number_.size() > most_) {
    by_key_.erase(by_number_.begin()->second.key);
    by_number_.erase(by_number_.begin());
  }
  return opaque(n);
}

bool Marks::find(const void *p, Mark *out) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it =
      by_number_.find(reinterpret_cast<std::uintptr_t>(p) ^ secret_);
  if (it == by_number_.end()) return false;
  *out = it->second.mark;
  return true;
}

}  // namespace pz
