// lvpm_wire.cpp: readers for the service's answers and for the listing entry
// the host hands back. Everything here parses; nothing sends a request.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// yyjson's blocks come from malloc, and a large one (the copy of a large
// answer and its values) is marked for huge pages.
void *doc_malloc(void *, std::size_t n) {
  void *p = std::malloc(n);
  lvpm_advise_huge(p, n);
  return p;
}

void *doc_realloc(void *, void *p, std::size_t, std::size_t n) {
  void *q = std::realloc(p, n);
  lvpm_advise_huge(q, n);
  return q;
}

void doc_free(void *, void *p) { std::free(p); }

constexpr yyjson_alc kDocAlloc{doc_malloc, doc_realloc, doc_free, nullptr};

}  // namespace

yyjson_doc *lvpm_json_read(const char *text, std::size_t len, bool *oom) {
  if (oom != nullptr) *oom = false;
  if (text == nullptr) return nullptr;
  // Without flags the reader leaves the text as it is.
  yyjson_read_err err{};
  yyjson_doc *d =
      yyjson_read_opts(const_cast<char *>(text), len, 0, &kDocAlloc, &err);
  if (d == nullptr && oom != nullptr)
    *oom = err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return d;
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
