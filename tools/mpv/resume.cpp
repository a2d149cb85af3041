/*
 * Matches playlist entries to saved positions by comparing hashes instead of probing for files.
 * saved_positions gathers the qualifying file names from the folders into one set, then
 * first_to_resume runs each entry's url through md5_hex until a digest is in that set. Both sides
 * must use the same spelling, 32 upper-case hex digits, or nothing matches.
 */
#include "resume.h"

#include <dirent.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace pz {
namespace {

// MD5 (RFC 1321). mpv names its saved positions with it; nothing here
// depends on it being a strong hash.
constexpr std::array<std::uint32_t, 64> kSine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One row of four shifts per round, reused every four steps: step 21 is row 1, column 1, so index
// 5, a shift of 9.
constexpr std::array<int, 16> kShift = {7, 12, 17, 22, 5, 9,  14, 20,
                                        4, 11, 16, 23, 6, 10, 15, 21};

// n must stay within 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_block(std::uint32_t h[4], const unsigned char *p) {
  std::uint32_t m[16];
  // Words are assembled low byte first whatever the host's byte order: 01 02 03 04 becomes
  // 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
           std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    const std::uint32_t next = d;
    d = c;
    c = b;
    b += rotl(a + f + kSine[i] + m[g], kShift[(i / 16) * 4 + i % 4]);
    a = next;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// Lower-case digits are refused too, as md5_hex never produces them.
bool is_saved_position_name(std::string_view name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

struct DirClose {
  void operator()(DIR *d) const noexcept { closedir(d); }
};

}  // namespace

std::string md5_hex(std::string_view text) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t left = text.size();
  for (; left >= 64; left -= 64, p += 64) md5_block(h, p);
  // The tail, the 0x80 marker and the length in bits fill one or two
  // blocks.
  unsigned char tail[128] = {};
  std::memcpy(tail, p, left);
  tail[left] = 0x80;
  // The marker and the length need 9 bytes after the tail: 55 left over bytes just fit one block
  // (55 + 1 + 8 = 64), 56 need a second.
  const std::size_t blocks = left < 56 ? 1 : 2;
  const std::uint64_t bits = std::uint64_t{text.size()} * 8;
  for (int i = 0; i < 8; ++i)
    tail[blocks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t i = 0; i < blocks; ++i) md5_block(h, tail + 64 * i);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (const std::uint32_t word : h)
    for (int i = 0; i < 4; ++i) {
      // Low byte first again, so the word 0x67452301 prints as 01234567.
      const auto byte = static_cast<unsigned char>(word >> (8 * i));
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  return out;
}

std::unordered_set<std::string> saved_positions(
    const std::vector<std::string> &folders) {
  std::unordered_set<std::string> names;
  for (const std::string &folder : folders) {
    std::unique_ptr<DIR, DirClose> d(opendir(folder.c_str()));
    // A folder that fails to open is skipped, and the others still count.
    if (!d) continue;
    while (const dirent *e = readdir(d.get()))
      if (is_saved_position_name(e->d_name)) names.emplace(e->d_name);
  }
  return names;
}

std::size_t first_to_resume(const std::vector<Entry> &entries,
                            const std::unordered_set<std::string> &saved) {
  // Spares hashing the whole list when nothing is saved. 0 also stands for no match and for an
  // empty list, so it is not proof of a saved position.
  if (saved.empty()) return 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (saved.count(md5_hex(entries[i].url)) != 0) return i;
  return 0;
}

}  // namespace pz
