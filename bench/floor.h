// floor.h: the least work a listing can cost. yyjson reads the answer (no
// reader flags), the rows are walked once and the listing's exact bytes are
// written into one growing buffer; nothing else: no transport, no copy of the
// body, no settings, no delivery.
#ifndef LVPM_BENCH_FLOOR_H
#define LVPM_BENCH_FLOOR_H

#include <cstddef>
#include <string>
#include <string_view>

#include "answers.h"

namespace bench {

// A malloc'd text that doubles from 256 bytes, like the library's buffer.
class Out {
 public:
  Out() = default;
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;
  ~Out();
  std::string_view view() const { return {p_, n_}; }
  std::size_t size() const { return n_; }
  void clear() { n_ = 0; }
  void add(const char *s, std::size_t n);
  void add(std::string_view s) { add(s.data(), s.size()); }
  void put(char c) { add(&c, 1); }
  // Appends the bytes at [from, to) once more: entries repeat a string.
  void again(std::size_t from, std::size_t to);

 private:
  void grow(std::size_t need);
  char *p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// Writes the listing of answer into out; false when the answer is not a JSON
// object.
bool floor_listing(Kind k, std::string_view answer, Out *out);

// The download's floor over a transfer/directdl answer: yyjson reads it, the
// rows the download looks at (the first 4,097) are walked once reading
// "path", "link" and "size", and the link of the largest is returned; empty
// when the answer is not a JSON object.
std::string floor_directdl(std::string_view answer);

}  // namespace bench

#endif  // LVPM_BENCH_FLOOR_H
