// vlc_marks.cpp: marks that are reclaimed and cannot be forged.
#include "vlc_marks.h"

#include <algorithm>
#include <cstring>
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

// A mark's text: every field of the entry and then the chain, each number
// as seven bits a byte (signed ones folded so that -1 takes one byte), each
// text after its length. Two marks are the same exactly when their texts
// are.
void put_count(std::uint64_t n, std::string *out) {
  for (; n >= 0x80; n >>= 7) out->push_back(static_cast<char>(n | 0x80));
  out->push_back(static_cast<char>(n));
}

void put_signed(long long n, std::string *out) {
  const auto u = static_cast<std::uint64_t>(n);
  put_count(n < 0 ? ~(u << 1) : u << 1, out);
}

void put_text(std::string_view s, std::string *out) {
  put_count(s.size(), out);
  out->append(s);
}

void pack(const Entry &e, const std::vector<std::string> &chain,
          std::string *out) {
  put_text(e.url, out);
  put_text(e.title, out);
  put_text(e.link, out);
  put_count((e.folder ? 1U : 0U) | (e.episode ? 2U : 0U), out);
  put_signed(e.season, out);
  put_signed(e.number, out);
  put_signed(e.size, out);
  put_count(e.subs.size(), out);
  for (const Track &t : e.subs) {
    put_text(t.url, out);
    put_text(t.title, out);
    put_text(t.lang, out);
  }
  put_count(chain.size(), out);
  for (const std::string &c : chain) put_text(c, out);
}

// Reads back what pack wrote; false if the text ends too soon, which a
// text of ours never does.
class Unpacker {
 public:
  explicit Unpacker(std::string_view s) : s_(s) {}

  bool count(std::uint64_t *n) {
    *n = 0;
    for (int shift = 0; shift < 64 && !s_.empty(); shift += 7) {
      const auto b = static_cast<unsigned char>(s_.front());
      s_.remove_prefix(1);
      *n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  template <typename Int>
  bool number(Int *n) {
    std::uint64_t u = 0;
    if (!count(&u)) return false;
    *n = static_cast<Int>((u & 1) != 0 ? ~(u >> 1) : u >> 1);
    return true;
  }

  bool text(std::string *out) {
    std::uint64_t n = 0;
    if (!count(&n) || n > s_.size()) return false;
    out->assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

bool unpack(std::string_view s, Mark *out) {
  Unpacker u(s);
  Mark m;
  std::uint64_t flags = 0, n = 0;
  if (!u.text(&m.entry.url) || !u.text(&m.entry.title) ||
      !u.text(&m.entry.link) || !u.count(&flags) ||
      !u.number(&m.entry.season) || !u.number(&m.entry.number) ||
      !u.number(&m.entry.size) || !u.count(&n))
    return false;
  m.entry.folder = (flags & 1U) != 0;
  m.entry.episode = (flags & 2U) != 0;
  for (; n > 0; --n) {
    Track &t = m.entry.subs.emplace_back();
    if (!u.text(&t.url) || !u.text(&t.title) || !u.text(&t.lang))
      return false;
  }
  if (!u.count(&n)) return false;
  for (; n > 0; --n)
    if (!u.text(&m.chain.emplace_back())) return false;
  *out = std::move(m);
  return true;
}

// Big enough that a block holds some hundreds of marks, small enough that
// one block kept for a single live mark costs little.
constexpr std::size_t kBlock = std::size_t{64} << 10;

}  // namespace

Marks::Marks(std::size_t most) : most_(most), secret_(draw_secret(this)) {
  // Growing the index as a huge listing comes in walked every mark it held
  // at each step; its buckets are touched only as marks fill them.
  by_text_.reserve(most_);
}

void *Marks::opaque(std::uintptr_t n) const {
  return reinterpret_cast<void *>(n ^ secret_);
}

char *Marks::room(std::size_t n) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
    Block b;
    b.size = std::max(n, kBlock);
    b.bytes.reset(new char[b.size]);  // not cleared: pack fills it
    b.last = made_;
    blocks_.push_back(std::move(b));
  }
  return blocks_.back().bytes.get() + blocks_.back().used;
}

// The oldest marks beyond most_, and the blocks only they were in (the
// last block stays: it is being filled).
void Marks::reclaim() {
  while (kept_.size() > most_) {
    by_text_.erase(kept_.front());
    kept_.pop_front();
  }
  const std::uintptr_t oldest = made_ - kept_.size() + 1;
  while (blocks_.size() > 1 && blocks_.front().last < oldest)
    blocks_.pop_front();
}

void *Marks::make(const Entry &e, const std::vector<std::string> &chain) {
  std::lock_guard<std::mutex> lock(mu_);
  packing_.clear();
  pack(e, chain, &packing_);
  if (auto it = by_text_.find(packing_); it != by_text_.end())
    return opaque(it->second);
  // Nothing is counted as made until every step that may run out of
  // memory is past.
  char *at = room(packing_.size());
  std::memcpy(at, packing_.data(), packing_.size());
  const std::string_view text(at, packing_.size());
  const std::uintptr_t n = made_ + 1;
  kept_.push_back(text);
  try {
    by_text_.emplace(text, n);
  } catch (...) {
    kept_.pop_back();
    throw;
  }
  blocks_.back().used += text.size();
  blocks_.back().last = n;
  made_ = n;
  reclaim();
  return opaque(n);
}

bool Marks::find(const void *p, Mark *out) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uintptr_t n = reinterpret_cast<std::uintptr_t>(p) ^ secret_;
  const std::uintptr_t oldest = made_ - kept_.size() + 1;
  if (n < oldest || n > made_) return false;
  return unpack(kept_[n - oldest], out);
}

}  // namespace pz
