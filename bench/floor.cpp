// floor.cpp: the reference listing writer the library is measured against.
// It applies the same row rules and writes the same bytes, in the most direct
// way: one table lookup per byte of a string, bulk copies of unescaped runs,
// a string that an entry repeats copied rather than escaped again, integers
// by std::to_chars.
#include "floor.h"

#include <yyjson.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bench {

Out::~Out() { std::free(p_); }

// Doubles until need fits: a first request of 700 bytes goes 256, 512, 1024.
void Out::grow(std::size_t need) {
  std::size_t cap = cap_ != 0 ? cap_ : 256;
  while (cap < need) cap *= 2;
  auto *q = static_cast<char *>(std::realloc(p_, cap));
  // p_ is replaced only after this check, so on failure the old block is still owned and the
  // destructor frees it.
  if (q == nullptr) throw std::bad_alloc();
  p_ = q;
  cap_ = cap;
}

void Out::add(const char *s, std::size_t n) {
  // The extra byte is for the NUL kept after the text; n_ does not count it.
  if (n_ + n + 1 > cap_) grow(n_ + n + 1);
  // s must not point into this buffer, because grow() may have moved it; again() exists for that
  // case.
  std::memcpy(p_ + n_, s, n);
  n_ += n;
  p_[n_] = '\0';
}

// Takes offsets because they survive a move of the block. The range must lie within the text
// written so far, so source and destination never overlap.
void Out::again(std::size_t from, std::size_t to) {
  const std::size_t n = to - from;
  if (n_ + n + 1 > cap_) grow(n_ + n + 1);
  std::memcpy(p_ + n_, p_ + from, n);
  n_ += n;
  p_[n_] = '\0';
}

namespace {

// 0: copied as it is; 1: \u00XX; anything else: the letter of a short escape.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t[0x7F] = 1;
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The escaped characters of s, without quotes.
void body(Out *o, const char *s) {
  // run marks the first byte not yet copied. For a"b the quote flushes a, writes the escape and
  // moves run to b, which the add after the loop copies.
  const char *run = s;
  const char *q = s;
  for (;; ++q) {
    // Unsigned, since it indexes the table; UTF-8 bytes from 0x80 up have entry 0 and pass through
    // unchanged.
    const auto c = static_cast<unsigned char>(*q);
    if (c == 0) break;
    const char e = kEscape[c];
    if (e == 0) continue;
    o->add(run, static_cast<std::size_t>(q - run));
    if (e == 1) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      o->add(u, sizeof u);
    } else {
      const char short_esc[2] = {'\\', e};
      o->add(short_esc, 2);
    }
    run = q + 1;
  }
  o->add(run, static_cast<std::size_t>(q - run));
}

void str(Out *o, const char *s) {
  o->put('"');
  body(o, s);
  o->put('"');
}

// "<kind><id>" as one JSON string.
void kind_id(Out *o, char kind, const char *id) {
  const char head[2] = {'"', kind};
  o->add(head, 2);
  body(o, id);
  o->put('"');
}

void size(Out *o, yyjson_val *v) {
  char tmp[24];
  // A missing, null or non-integer size is written as -1. tmp has room for any long long, so the
  // result's error code needs no check.
  const long long n = yyjson_is_int(v) ? static_cast<long long>(yyjson_get_sint(v)) : -1;
  const auto res = std::to_chars(tmp, tmp + sizeof tmp, n);
  o->add(",\"size\":");
  o->add(tmp, static_cast<std::size_t>(res.ptr - tmp));
}

// Null when the member is missing or not a string. The text belongs to the document and is valid
// only until that is freed.
const char *get_str(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

const char *get_text(yyjson_val *obj, const char *key) {
  const char *s = get_str(obj, key);
  return s != nullptr && *s != '\0' ? s : nullptr;
}

// Where a string was written, to repeat it.
struct Span {
  std::size_t from, to;
};

// The comma before every entry but the first, and the entry up to its
// "path" value; returns where the name went.
Span open_entry(Out *o, bool &first, const char *name) {
  if (!first) o->put(',');
  first = false;
  o->add("{\"name\":");
  // Taken before the opening quote, so the span covers the complete JSON string and again() can
  // repeat it as a value.
  const std::size_t at = o->size();
  str(o, name);
  const Span sp{at, o->size()};
  o->add(",\"path\":");
  return sp;
}

Span kind_id_at(Out *o, char kind, const char *id) {
  const std::size_t at = o->size();
  kind_id(o, kind, id);
  return {at, o->size()};
}

void file_row(Out *o, yyjson_val *row, bool &first) {
  yyjson_val *path = yyjson_obj_get(row, "path");
  // The name stands in only when path is missing or not a string; an empty path drops the row. The
  // checks come before any output, so a dropped row leaves no stray bytes or comma.
  const char *shown = yyjson_is_str(path) ? yyjson_get_str(path) : get_str(row, "name");
  const char *id = get_text(row, "id");
  if (shown == nullptr || *shown == '\0' || id == nullptr) return;
  const Span name = open_entry(o, first, shown);
  o->again(name.from, name.to);
  o->add(",\"folder\":false");
  size(o, yyjson_obj_get(row, "size"));
  o->add(",\"id\":");
  const Span fid = kind_id_at(o, 'f', id);
  o->add(",\"locator\":");
  o->again(fid.from, fid.to);
  o->put('}');
}

void folder_row(Out *o, yyjson_val *row, bool &first) {
  const char *name = get_str(row, "name");
  if (name == nullptr || *name == '\0') return;
  const char *type = get_str(row, "type");
  const bool folder = type != nullptr && std::strcmp(type, "folder") == 0;
  const char *id = get_str(row, "id");
  // A row without an id is still listed, with the bare letter f as its id.
  if (id == nullptr) id = "";
  // Folders never use a link; they and files without one repeat the id as locator.
  const char *link = folder ? nullptr : get_text(row, "link");
  const Span sp = open_entry(o, first, name);
  o->again(sp.from, sp.to);
  o->add(folder ? ",\"folder\":true" : ",\"folder\":false");
  size(o, yyjson_obj_get(row, "size"));
  o->add(",\"id\":");
  const Span fid = kind_id_at(o, 'f', id);
  o->add(",\"locator\":");
  if (link != nullptr) {
    str(o, link);
  } else {
    o->again(fid.from, fid.to);
  }
  o->put('}');
}

void transfer_row(Out *o, yyjson_val *row, bool &first) {
  const char *folder_id = get_text(row, "folder_id");
  const char *name = get_text(row, "name");
  if (folder_id == nullptr || name == nullptr) return;
  // The returned span is not needed: here the path is the t id, not the name again.
  open_entry(o, first, name);
  const Span tid = kind_id_at(o, 't', folder_id);
  o->add(",\"folder\":true,\"size\":-1,\"id\":");
  o->again(tid.from, tid.to);
  o->add(",\"locator\":");
  o->again(tid.from, tid.to);
  o->put('}');
}

}  // namespace

bool floor_listing(Kind k, std::string_view answer, Out *out) {
  // With flags 0 yyjson does not write to its input, so casting the const away is harmless.
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(answer.data()),
                                     answer.size(), 0, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  // Also covers text that does not parse: doc and root are then null, and freeing a null document
  // does nothing. out is untouched in that case.
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return false;
  }
  using Row = void (*)(Out *, yyjson_val *, bool &);
  const char *member = info(k).member;
  const Row row = k == Kind::files ? file_row : k == Kind::folder ? folder_row : transfer_row;
  // Appends without clearing, so the caller passes an empty Out to get a listing by itself.
  out->put('[');
  bool first = true;
  yyjson_val *arr = yyjson_obj_get(root, member);
  std::size_t idx, max;
  yyjson_val *el;
  // A missing member or one that is not an array gives no iterations, and the listing is [].
  yyjson_arr_foreach(arr, idx, max, el) {
    if (yyjson_is_obj(el)) row(out, el, first);
  }
  out->put(']');
  yyjson_doc_free(doc);
  return true;
}

std::string floor_directdl(std::string_view answer) {
  constexpr std::size_t kRows = 4'097;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(answer.data()),
                                     answer.size(), 0, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  std::string best;
  if (yyjson_is_obj(root)) {
    // Starting at -1 with a strict comparison rules out rows without an integer size and keeps the
    // first of equal sizes.
    long long best_size = -1;
    std::size_t idx, max;
    yyjson_val *row;
    yyjson_arr_foreach(yyjson_obj_get(root, "content"), idx, max, row) {
      // In an answer of a million rows from directdl_answer() the 9 GB file is row 333,333,
      // outside this window, so the winner is the largest of the first 4,097.
      if (idx == kRows) break;
      const char *path = get_str(row, "path");
      const char *link = get_str(row, "link");
      yyjson_val *sv = yyjson_obj_get(row, "size");
      const long long n = yyjson_is_int(sv) ? static_cast<long long>(yyjson_get_sint(sv)) : -1;
      if (path != nullptr && link != nullptr && n > best_size) {
        best_size = n;
        // Copied, because link points into the document freed below.
        best = link;
      }
    }
  }
  yyjson_doc_free(doc);
  return best;
}

}  // namespace bench
