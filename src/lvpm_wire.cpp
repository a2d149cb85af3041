// lvpm_wire.cpp: readers for the service's answers and for the listing entry
// the host hands back. Everything here parses; nothing sends a request.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lvpm_internal.h"

namespace {

constexpr std::size_t kEnvelopeMsg = 512;
constexpr std::size_t kMaxLinks = 4096;
constexpr std::size_t kFirstLinks = 16;
constexpr std::string_view kAlreadyAdded = "You already added this job.";

// One error class: the codes that name it exactly and the message openings
// that name it. Unused slots stay empty and never match.
struct ErrorClass {
  int rc;
  std::array<std::string_view, 4> codes;
  std::array<std::string_view, 6> prefixes;
};

// The original vocabulary, tried first and in this order.
constexpr std::array<ErrorClass, 3> kClassicClasses{{
    {TROV_E_AUTH,
     {"authentication_failed"},
     {"Not logged in", "Invalid api key", "API key"}},
    {TROV_E_RATE,
     {"limit_exceeded", "space_exceeded"},
     {"Limit", "You have reached"}},
    {TROV_E_NOTFOUND,
     {},
     {"File not found", "Folder not found", "Transfer not found", "Invalid id",
      "Invalid ID", "No such"}},
}};

// The codes and texts the service documents and sends today; tried only when
// the original vocabulary names no class, so older answers class as before.
constexpr std::array<ErrorClass, 3> kCurrentClasses{{
    {TROV_E_AUTH,
     {"permission_denied"},
     {"customer_id and pin parameter missing"}},
    {TROV_E_RATE,
     {"rate_limit_reached", "account_limit_reached", "service_limit_reached",
      "slow_down"},
     {}},
    {TROV_E_NOTFOUND,
     {"not_found"},
     {"item not found", "Could not decode folder id"}},
}};

int match(const ErrorClass &c, std::string_view code, std::string_view text) {
  for (std::string_view k : c.codes)
    if (!k.empty() && code == k) return c.rc;
  for (std::string_view p : c.prefixes)
    if (!p.empty() && text.starts_with(p)) return c.rc;
  return TROV_OK;
}

int classify(std::string_view code, std::string_view text) {
  for (const auto *table : {&kClassicClasses, &kCurrentClasses})
    for (const ErrorClass &c : *table)
      if (int rc = match(c, code, text)) return rc;
  return TROV_E_PROTOCOL;
}

// The first candidate key whose value is a non-empty JSON string without a
// zero byte.
template <std::size_t N>
const char *first_id(yyjson_val *obj, const std::array<const char *, N> &keys) {
  for (const char *k : keys)
    if (const char *v = lvpm_json_id(obj, k)) return v;
  return nullptr;
}

// A locator that the listings made from a kind letter and the service's id,
// rather than a direct link; returns the id part, or null.
const char *kind_letter_id(const char *loc) {
  if (loc[0] != 'f' && loc[0] != 't') return nullptr;
  if (loc[1] == '\0') return nullptr;
  for (const char *p = loc + 1; *p; ++p)
    if (!lvpm_is_id_char(*p)) return nullptr;
  return loc + 1;
}

int grow_links(lvpm_links *ls) {
  std::size_t cap = ls->cap ? ls->cap * 2 : kFirstLinks;
  if (cap > SIZE_MAX / sizeof(lvpm_link)) return -1;
  void *p = std::realloc(ls->v, cap * sizeof(lvpm_link));
  if (!p) return -1;
  ls->v = static_cast<lvpm_link *>(p);
  ls->cap = cap;
  return 0;
}

void link_free(lvpm_link *l) {
  std::free(l->name);
  std::free(l->link);
  std::free(l->id);
  std::free(l->type);
  *l = lvpm_link{};
}

using LinkOwner = Owned<lvpm_link, link_free>;

// Copies one directdl row into *l; -1 when a copy the row has cannot be made,
// so a row never silently loses its link or name.
int link_fill(yyjson_val *row, lvpm_link *l) {
  const char *link = lvpm_json_id(row, "link");
  const char *path = lvpm_json_str(row, "path");
  LinkOwner copy;
  copy->size = lvpm_json_size(row, "size");
  copy->link = lvpm_strdup(link);
  copy->name = lvpm_strdup(path);
  copy->id = lvpm_strdup("");
  copy->type = lvpm_strdup("file");
  if ((link && !copy->link) || (path && !copy->name) || !copy->id ||
      !copy->type)
    return -1;
  *l = copy.release();
  return 0;
}

// ---- The rows' reading (lvpm_rows_read). Positions are offsets into the text;
// kLost says the scan can place nothing more.

constexpr std::size_t kLost = static_cast<std::size_t>(-1);

// JSON's whitespace, as yyjson reads it without flags.
constexpr bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_ws(std::string_view t, std::size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// The offset after the string that opens at t[i] ('"'). A quote closes it
// when an even run of backslashes stands before it; memchr finds the
// quotes, since names and links are long runs of plain bytes.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (std::size_t from = i + 1; from < t.size();) {
    const void *q = std::memchr(t.data() + from, '"', t.size() - from);
    if (q == nullptr) return kLost;
    const auto at =
        static_cast<std::size_t>(static_cast<const char *>(q) - t.data());
    std::size_t run = at;
    while (run > i + 1 && t[run - 1] == '\\') --run;
    if ((at - run) % 2 == 0) return at + 1;
    from = at + 1;
  }
  return kLost;
}

// The offset after the value that starts at t[i]. Brackets of either kind
// only count depth here: a value they do not pair up in is no JSON, which
// whoever reads the value's text then says.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return kLost;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == kLost) return kLost;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return kLost;
  }
  // A number or a literal runs to the next delimiter.
  const std::size_t from = i;
  while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != ']' &&
         t[i] != '}')
    ++i;
  return i > from ? i : kLost;
}

// Where the last slice from the element at t[i] may end when the array is
// the object's last member, as the service sends it: before the closing
// bracket that only whitespace and the object's own end follow. kLost when
// the text does not end so.
std::size_t guess_last(std::string_view t, std::size_t i) {
  std::size_t k = t.size();
  const auto back = [&] {
    while (k > i && is_ws(t[k - 1])) --k;
  };
  back();
  if (k <= i || t[--k] != '}') return kLost;
  back();
  if (k <= i || t[--k] != ']') return kLost;
  back();
  return k > i ? k : kLost;
}

// Where a slice of about slice_bytes from the element at t[i] may end: the
// end of an object that is followed by a comma and another object, as rows
// are, or, when the rest of the text is no longer than a slice, the end of
// the last element (*last set). A guess only: a name may hold the same
// bytes, and yyjson's reading of the slice tells. kLost when none is near.
std::size_t guess_cut(std::string_view t, std::size_t i,
                      std::size_t slice_bytes, bool *last) {
  constexpr std::size_t kLookAhead = 64 * 1024;
  *last = slice_bytes >= t.size() - i;
  if (*last) return guess_last(t, i);
  std::size_t from = i + slice_bytes - 1;
  const std::size_t until = std::min(t.size(), from + kLookAhead);
  while (from < until) {
    const void *q = std::memchr(t.data() + from, '}', until - from);
    if (q == nullptr) return kLost;
    const auto close =
        static_cast<std::size_t>(static_cast<const char *>(q) - t.data());
    const std::size_t comma = skip_ws(t, close + 1);
    if (comma < t.size() && t[comma] == ',') {
      const std::size_t next = skip_ws(t, comma + 1);
      if (next < t.size() && t[next] == '{') return close + 1;
    }
    from = close + 1;
  }
  return kLost;
}

// The end of the slice from the element at t[i], by an exact scan: after
// the element that brings it to slice_bytes or more, or after the array's
// last element, when *last is set. kLost when the scan cannot go on.
std::size_t exact_cut(std::string_view t, std::size_t i,
                      std::size_t slice_bytes, bool *last) {
  const std::size_t from = i;
  *last = false;
  while (i < t.size()) {
    const std::size_t end = value_end(t, i);
    if (end == kLost) return kLost;
    const std::size_t after = skip_ws(t, end);
    if (after >= t.size()) return kLost;
    if (t[after] == ']') {
      *last = true;
      return end;
    }
    if (t[after] != ',') return kLost;
    if (end - from >= slice_bytes) return end;
    i = skip_ws(t, after + 1);
  }
  return kLost;
}

// yyjson's blocks for the slices; one dynamic allocator keeps them from one
// slice to the next.
struct AlcFree {
  void operator()(yyjson_alc *a) const noexcept { yyjson_alc_dyn_free(a); }
};
using AlcPtr = std::unique_ptr<yyjson_alc, AlcFree>;

// Copies slices out as arrays into one block and reads them there in place
// (strings are decoded into the block, which changes nothing of what yyjson
// accepts), each document freed before the next slice is read.
class SliceReader {
 public:
  explicit SliceReader(std::string_view t) : t_(t) {}

  bool ready() {
    alc_.reset(yyjson_alc_dyn_new());
    return alc_ != nullptr;
  }

  // Reads t[at, end) as the elements of an array and runs each on it.
  lvpm_rows_end read(lvpm_span sl, int (*each)(void *, yyjson_val *),
                     void *arg) {
    const std::size_t n = sl.end - sl.at;
    if (n > SIZE_MAX - 2 - YYJSON_PADDING_SIZE) return lvpm_rows_end::unplaced;
    const std::size_t need = n + 2 + YYJSON_PADDING_SIZE;
    if (need > cap_) {
      char *p = static_cast<char *>(std::realloc(block_.get(), need));
      if (p == nullptr) return lvpm_rows_end::no_memory;
      // realloc has freed or kept the old block; p owns it now.
      (void)block_.release();
      block_.reset(p);
      cap_ = need;
    }
    char *p = block_.get();
    p[0] = '[';
    std::memcpy(p + 1, t_.data() + sl.at, n);
    p[n + 1] = ']';
    std::memset(p + n + 2, 0, YYJSON_PADDING_SIZE);
    yyjson_read_err err{};
    const DocPtr doc(
        yyjson_read_opts(p, n + 2, YYJSON_READ_INSITU, alc_.get(), &err));
    if (!doc)
      return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION
                 ? lvpm_rows_end::no_memory
                 : lvpm_rows_end::unplaced;
    return each(arg, yyjson_doc_get_root(doc.get())) != 0
               ? lvpm_rows_end::stopped
               : lvpm_rows_end::read;
  }

 private:
  std::string_view t_;
  AlcPtr alc_;
  TextPtr block_;
  std::size_t cap_ = 0;
};

// The offset of the array that is the value of the first top-level member
// named key, or kLost.
std::size_t find_member(std::string_view t, std::string_view key) {
  std::size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return kLost;
  i = skip_ws(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t name_end = string_end(t, i);
    if (name_end == kLost) return kLost;
    const std::string_view name = t.substr(i + 1, name_end - i - 2);
    i = skip_ws(t, name_end);
    if (i >= t.size() || t[i] != ':') return kLost;
    i = skip_ws(t, i + 1);
    if (name == key) return i < t.size() && t[i] == '[' ? i : kLost;
    // An escaped name might spell key.
    if (name.find('\\') != std::string_view::npos) return kLost;
    i = value_end(t, i);
    if (i == kLost) return kLost;
    i = skip_ws(t, i);
    if (i >= t.size() || t[i] != ',') return kLost;
    i = skip_ws(t, i + 1);
  }
  return kLost;
}

}  // namespace

yyjson_doc *lvpm_json_read(const char *text, std::size_t len, bool *oom) {
  if (oom != nullptr) *oom = false;
  if (text == nullptr) return nullptr;
  // Without flags the reader leaves the text as it is.
  yyjson_read_err err{};
  yyjson_doc *d =
      yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, &err);
  if (d == nullptr && oom != nullptr)
    *oom = err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return d;
}

lvpm_rows_end lvpm_rows_read(std::string_view text, std::string_view key,
                             std::size_t slice_bytes,
                             int (*each)(void *arg, yyjson_val *rows),
                             void *arg, lvpm_span *array) {
  const std::size_t at = find_member(text, key);
  if (at == kLost || slice_bytes == 0) return lvpm_rows_end::unplaced;
  std::size_t i = skip_ws(text, at + 1);
  if (i < text.size() && text[i] == ']') {
    *array = {at, i + 1};
    return lvpm_rows_end::read;
  }
  SliceReader reader(text);
  if (!reader.ready()) return lvpm_rows_end::no_memory;
  // i is an element's first byte throughout: the array's first, then the
  // one after each slice that yyjson read.
  for (;;) {
    lvpm_rows_end got = lvpm_rows_end::unplaced;
    bool last = false;
    std::size_t end = guess_cut(text, i, slice_bytes, &last);
    if (end != kLost) got = reader.read({i, end}, each, arg);
    if (got == lvpm_rows_end::unplaced) {
      end = exact_cut(text, i, slice_bytes, &last);
      if (end == kLost) return lvpm_rows_end::unplaced;
      got = reader.read({i, end}, each, arg);
    }
    if (got != lvpm_rows_end::read) return got;
    // Both cuts end where whitespace and then a comma or the array's end
    // follow.
    const std::size_t after = skip_ws(text, end);
    if (last) {
      *array = {at, after + 1};
      return lvpm_rows_end::read;
    }
    i = skip_ws(text, after + 1);
  }
}

const char *lvpm_json_str(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
}

const char *lvpm_json_text(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) && yyjson_get_len(v) > 0 ? yyjson_get_str(v)
                                                   : nullptr;
}

const char *lvpm_json_id(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (!yyjson_is_str(v) || yyjson_get_len(v) == 0) return nullptr;
  const char *s = yyjson_get_str(v);
  return std::memchr(s, '\0', yyjson_get_len(v)) == nullptr ? s : nullptr;
}

long long lvpm_json_size(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  if (yyjson_is_sint(v)) return static_cast<long long>(yyjson_get_sint(v));
  // Above the signed range a size is unknown, not negative.
  if (yyjson_is_uint(v) && yyjson_get_uint(v) <= INT64_MAX)
    return static_cast<long long>(yyjson_get_uint(v));
  return -1;
}

int lvpm_parse_envelope(const char *body, std::size_t len, yyjson_doc **doc,
                        yyjson_val **root, char *msg, std::size_t mn,
                        lvpm_fault *fault) {
  *doc = nullptr;
  *root = nullptr;
  if (fault != nullptr) *fault = lvpm_fault::other;
  if (!body || len == 0) {
    lvpm_msgf(msg, mn, "the API returned no result");
    return TROV_E_PROTOCOL;
  }
  bool oom = false;
  DocPtr d(lvpm_json_read(body, len, &oom));
  yyjson_val *r = yyjson_doc_get_root(d.get());
  // An answer the reader had no memory for is not a malformed answer: a
  // caller that treats a malformed answer as "nothing there" must not act
  // on it.
  if (oom) {
    if (fault != nullptr) *fault = lvpm_fault::out_of_memory;
    return lvpm_oom(msg, mn);
  }
  if (!yyjson_is_obj(r)) {
    lvpm_msgf(msg, mn, "response is not a JSON object");
    return TROV_E_PROTOCOL;
  }
  const char *status = lvpm_json_str(r, "status");
  if (!status) {
    lvpm_msgf(msg, mn, "the API returned no result");
    return TROV_E_PROTOCOL;
  }
  if (std::strcmp(status, "success") == 0) {
    *doc = d.release();
    *root = r;
    if (fault != nullptr) *fault = lvpm_fault::none;
    return TROV_OK;
  }
  const char *code = lvpm_json_str(r, "code");
  const char *text = lvpm_json_str(r, "message");
  if (!code) code = "";
  if (!text) text = "";
  int rc = classify(code, text);
  lvpm_msgf(msg, mn, "Premiumize error%s%s: %s", *code ? " " : "", code,
            *text ? text : "(no message)");
  return rc;
}

int lvpm_parse_success(const char *body, std::size_t len, yyjson_doc **doc,
                       yyjson_val **root, const char *what, char *msg,
                       std::size_t mn, lvpm_fault *fault) {
  char inner[kEnvelopeMsg] = {};
  int rc = lvpm_parse_envelope(body, len, doc, root, inner, sizeof inner, fault);
  if (rc != TROV_OK) lvpm_msgf(msg, mn, "%s: %s", what, inner);
  return rc;
}

int lvpm_entry_link(const char *entry_json, char **link, char **item_id,
                    char *msg, std::size_t mn) {
  *link = nullptr;
  *item_id = nullptr;
  DocPtr d(
      lvpm_json_read(entry_json, entry_json ? std::strlen(entry_json) : 0));
  yyjson_val *r = yyjson_doc_get_root(d.get());
  if (!yyjson_is_obj(r)) {
    lvpm_msgf(msg, mn, "entry is not a JSON object");
    return TROV_E_CONFIG;
  }
  char **slot = nullptr;
  const char *text = nullptr;
  if (const char *loc = lvpm_json_id(r, "locator")) {
    // The listings give a file without a direct link the locator "f" + id,
    // which no player can open: such a locator is resolved by its id.
    const char *id = kind_letter_id(loc);
    slot = id ? item_id : link;
    text = id ? id : loc;
  } else if ((text = first_id<2>(r, {"link", "path"}))) {
    slot = link;
  } else if ((text = first_id<2>(r, {"id", "item_id"}))) {
    slot = item_id;
  } else {
    lvpm_msgf(msg, mn, "entry has no locator/link/path/id");
    return TROV_E_NOTFOUND;
  }
  *slot = lvpm_strdup(text);
  if (!*slot) return lvpm_oom(msg, mn);
  return TROV_OK;
}

int lvpm_parse_transfer_create(const char *body, std::size_t len, char **tid,
                               char **tname, char **ttype, char **added_json,
                               char *msg, std::size_t mn) {
  *tid = nullptr;
  *tname = nullptr;
  *added_json = nullptr;
  if (ttype) *ttype = nullptr;
  DocPtr d;
  yyjson_val *root = nullptr;
  char inner[kEnvelopeMsg] = {};
  if (lvpm_parse_envelope(body, len, OutPtr(d), &root, inner, sizeof inner) !=
      TROV_OK) {
    lvpm_msgf(msg, mn, "transfer/create: %s", inner);
    return TROV_E_PROTOCOL;
  }
  const char *id = lvpm_json_id(root, "id");
  if (!id) {
    lvpm_msgf(msg, mn, "transfer/create returned no id");
    return TROV_E_PROTOCOL;
  }
  *tid = lvpm_strdup(id);
  *tname = lvpm_strdup(lvpm_json_str(root, "name"));
  if (ttype) *ttype = lvpm_strdup(lvpm_json_str(root, "type"));
  *added_json = yyjson_val_write(root, 0, nullptr);
  if (!*added_json)
    lvpm_msgf(msg, mn, "out of memory serialising the add result");
  if (!*tid) return lvpm_oom(msg, mn);
  return *added_json ? TROV_OK : TROV_E_PROTOCOL;
}

int lvpm_transfer_known(const char *body, std::size_t len) {
  if (!body || len == 0) return 0;
  DocPtr d(lvpm_json_read(body, len));
  yyjson_val *r = yyjson_doc_get_root(d.get());
  const char *status = lvpm_json_str(r, "status");
  const char *message = lvpm_json_str(r, "message");
  return status && std::strcmp(status, "success") != 0 && message &&
         kAlreadyAdded == message;
}

int lvpm_links_collect(yyjson_val *root, lvpm_links *ls) {
  yyjson_val *content = yyjson_obj_get(root, "content");
  if (!yyjson_is_arr(content)) return 0;
  std::size_t idx, max;
  yyjson_val *row;
  yyjson_arr_foreach(content, idx, max, row) {
    if (ls->n == ls->cap && grow_links(ls) != 0) return -1;
    if (link_fill(row, &ls->v[ls->n]) != 0) return -1;
    // The row that passes the limit is kept: at most kMaxLinks + 1 rows.
    if (++ls->n > kMaxLinks) break;
  }
  return 0;
}

void lvpm_links_free(lvpm_links *ls) {
  if (!ls) return;
  for (std::size_t i = 0; i < ls->n; ++i) link_free(&ls->v[i]);
  std::free(ls->v);
  *ls = lvpm_links{};
}
