// lvpm_dialect.cpp: the Premiumize API session, its request functions and
// the operations built on them: validation, browsing, stream resolution and
// the download with its instant-link choice.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "lvpm_internal.h"

namespace {

constexpr const char *kGateShut =
    "download() adds transfers to the account; call lvpm_allow_writes(1) "
    "first";
constexpr const char *kNotATransfer =
    "Link is not a magnet, a redirect-to-magnet or a torrent file";
constexpr const char *kNoCandidate = "entry has no locator/link/path/id";
constexpr const char *kNotWebUrl = "entry link is not an http or https URL";
constexpr std::string_view kMagnetPrefix = "magnet:?";
constexpr std::string_view kBtih = "xt=urn:btih:";
constexpr std::size_t kGuidSize = 40;

// The torrent upload's framing; the boundary matches kMultipartType.
constexpr std::string_view kBoundaryLine = "--lvpmtorrent";
constexpr std::string_view kPartHead =
    "--lvpmtorrent\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"";
constexpr std::string_view kPartType =
    ".torrent\"\r\n"
    "Content-Type: application/x-bittorrent\r\n"
    "\r\n";
constexpr std::string_view kPartEnd = "\r\n--lvpmtorrent--\r\n";
constexpr std::string_view kUploadStem = "upload";

using LinksOwner = Owned<lvpm_links, lvpm_links_free>;

int oom(char *msg, std::size_t mn) {
  lvpm_msgf(msg, mn, "%s", kOutOfMemory);
  return TROV_E_PROTOCOL;
}

// ---------------------------------------------------------------------------
// Session and requests.

int url_start(lvpm_buf *u, const lvpm_sess *s, const char *ep) {
  const char *key = s->cfg != nullptr ? s->cfg->apikey : nullptr;
  if (lvpm_buf_adds(u, kBaseUrl) != 0 || lvpm_buf_adds(u, ep) != 0 ||
      lvpm_buf_query(u, "apikey", key) != 0)
    return -1;
  return 0;
}

// key=value with the value percent-encoded; the key is the caller's constant.
int form_body(lvpm_buf *b, const char *key, const char *val) {
  TextPtr enc(quarnel_percent_encode(val != nullptr ? val : ""));
  if (!enc) return -1;
  if (lvpm_buf_adds(b, key) != 0 || lvpm_buf_adds(b, "=") != 0 ||
      lvpm_buf_adds(b, enc.get()) != 0)
    return -1;
  return 0;
}

// Status, then envelope, of a completed exchange, read in the transport's
// own text: the document keeps what it needs, so no copy of a listing's
// answer is made on the way.
struct Judge {
  yyjson_doc **doc;
  yyjson_val **root;
  const char *what;
  char *msg;
  std::size_t mn;
};

int judge(void *arg, const lvpm_answer *a) {
  const Judge &j = *static_cast<const Judge *>(arg);
  if (int rc = lvpm_map_status(a->code); rc != TROV_OK) {
    lvpm_msgf(j.msg, j.mn, "%s answered HTTP %ld", j.what, a->code);
    return rc;
  }
  return lvpm_parse_success(a->body, a->len, j.doc, j.root, j.what, j.msg,
                            j.mn);
}

// One request answered with an API envelope; a null ctype sends a GET.
int pz_send(lvpm_sess *s, const char *url, const char *ctype, const char *body,
            yyjson_doc **doc, yyjson_val **root, const char *what, char *msg,
            std::size_t mn) {
  *doc = nullptr;
  *root = nullptr;
  Judge j{doc, root, what, msg, mn};
  int rc = TROV_OK;
  if (lvpm_http_read(s->io, url, ctype, body, judge, &j, &rc, msg, mn) != 0)
    return TROV_E_NETWORK;
  return rc;
}

int pz_get(lvpm_sess *s, const char *url, yyjson_doc **doc, yyjson_val **root,
           const char *what, char *msg, std::size_t mn) {
  return pz_send(s, url, nullptr, nullptr, doc, root, what, msg, mn);
}

int pz_post(lvpm_sess *s, const char *url, const char *body, yyjson_doc **doc,
            yyjson_val **root, const char *what, char *msg, std::size_t mn) {
  return pz_send(s, url, kFormType, body, doc, root, what, msg, mn);
}

int pz_post_form(lvpm_sess *s, const char *url, const char *key,
                 const char *val, yyjson_doc **doc, yyjson_val **root,
                 const char *what, char *msg, std::size_t mn) {
  BufOwner form;
  if (form_body(form.get(), key, val) != 0) {
    *doc = nullptr;
    *root = nullptr;
    return oom(msg, mn);
  }
  return pz_send(s, url, kFormType, lvpm_buf_str(form.get()), doc, root, what, msg, mn);
}

// One query parameter; a null key leaves the parameter out.
struct Param {
  const char *key;
  const char *val;
};

enum class Method { get, post_empty };

// Builds the URL for ep with its parameters and sends it; on success doc owns
// the answer and root points into it.
int request(lvpm_sess *s, const char *ep, Method how, DocPtr *doc,
            yyjson_val **root, char *msg, std::size_t mn,
            std::span<const Param> params = {}) {
  BufOwner u;
  if (url_start(u.get(), s, ep) != 0) return oom(msg, mn);
  for (const Param &p : params)
    if (p.key != nullptr && lvpm_buf_query(u.get(), p.key, p.val) != 0)
      return oom(msg, mn);
  yyjson_doc *d = nullptr;
  int rc = how == Method::get ? pz_get(s, lvpm_buf_str(u.get()), &d, root, ep, msg, mn)
                              : pz_post(s, lvpm_buf_str(u.get()), "", &d, root, ep, msg, mn);
  doc->reset(d);
  return rc;
}

// A form POST of one field to ep; the answer document is not needed.
int post_field(lvpm_sess *s, const char *ep, const char *key, const char *val,
               DocPtr *doc, yyjson_val **root, char *msg, std::size_t mn) {
  BufOwner u;
  if (url_start(u.get(), s, ep) != 0) return oom(msg, mn);
  yyjson_doc *d = nullptr;
  int rc = pz_post_form(s, lvpm_buf_str(u.get()), key, val, &d, root, ep, msg, mn);
  doc->reset(d);
  return rc;
}

// ---------------------------------------------------------------------------
// Validation.

// A version-4-shaped ID from four words of the system's random source; 0, or
// -1 when no source answers.
int guid_new(char *out, std::size_t n) {
  std::uint32_t rnd[4];
  if (lvpm_random_fill(rnd, sizeof rnd) != 0) return -1;
  std::snprintf(
      out, n, "%08x-%04x-4%03x-9%03x-%08x%04x", static_cast<unsigned>(rnd[0]),
      static_cast<unsigned>(rnd[1] >> 16),
      static_cast<unsigned>(rnd[1] & 0xfffu),
      static_cast<unsigned>(rnd[2] & 0xfffu), static_cast<unsigned>(rnd[3]),
      static_cast<unsigned>(rnd[2] & 0xffffu));
  return 0;
}

// ---------------------------------------------------------------------------
// Listing entries. Each row goes straight from the parsed answer into the
// output; nothing is copied on the way.

// Writes the comma between entries.
class Separator {
 public:
  explicit Separator(lvpm_buf *b) : b_(b) {}
  int next() {
    if (first_) {
      first_ = false;
      return 0;
    }
    return lvpm_buf_put(b_, ",");
  }

 private:
  lvpm_buf *b_;
  bool first_ = true;
};

int add_size(lvpm_buf *b, long long size) {
  constexpr std::string_view kKey = ",\"size\":";
  char tmp[32];
  std::memcpy(tmp, kKey.data(), kKey.size());
  auto res = std::to_chars(tmp + kKey.size(), tmp + sizeof tmp, size);
  return lvpm_buf_put(b, std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
}

int emit_transfer_folder(lvpm_buf *b, const char *name, const char *folder_id,
                         char *, std::size_t) {
  if (lvpm_buf_put(b, "{\"name\":") != 0 || lvpm_buf_json_str(b, name) != 0 ||
      lvpm_buf_put(b, ",\"path\":") != 0)
    return -1;
  const std::size_t at = lvpm_buf_len(b);
  if (lvpm_buf_json_kind_id(b, 't', folder_id) != 0) return -1;
  const std::size_t end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"folder\":true,\"size\":-1,\"id\":") != 0 ||
      lvpm_buf_repeat(b, at, end) != 0 ||
      lvpm_buf_put(b, ",\"locator\":") != 0 ||
      lvpm_buf_repeat(b, at, end) != 0 || lvpm_buf_put(b, "}") != 0)
    return -1;
  return 0;
}

// A cloud item: the name doubles as the path; the locator is the direct link
// when there is one, else the item's own kind-letter id.
int emit_item(lvpm_buf *b, const char *name, bool folder, long long size,
              const char *id, const char *link) {
  if (lvpm_buf_put(b, "{\"name\":") != 0) return -1;
  const std::size_t name_at = lvpm_buf_len(b);
  if (lvpm_buf_json_str(b, name) != 0) return -1;
  const std::size_t name_end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"path\":") != 0 ||
      lvpm_buf_repeat(b, name_at, name_end) != 0 ||
      lvpm_buf_put(b, folder ? ",\"folder\":true" : ",\"folder\":false") != 0 ||
      add_size(b, size) != 0 || lvpm_buf_put(b, ",\"id\":") != 0)
    return -1;
  const std::size_t id_at = lvpm_buf_len(b);
  if (lvpm_buf_json_kind_id(b, 'f', id) != 0) return -1;
  const std::size_t id_end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"locator\":") != 0) return -1;
  int rc = link != nullptr ? lvpm_buf_json_str(b, link)
                           : lvpm_buf_repeat(b, id_at, id_end);
  return rc != 0 ? -1 : lvpm_buf_put(b, "}");
}

int row_transfer(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  const char *folder_id = lvpm_json_id(row, "folder_id");
  const char *name = lvpm_json_text(row, "name");
  if (folder_id == nullptr || name == nullptr) return 0;
  if (sep.next() != 0) return -1;
  return emit_transfer_folder(b, name, folder_id, nullptr, 0);
}

int row_file(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  yyjson_val *path = yyjson_obj_get(row, "path");
  const char *shown =
      yyjson_is_str(path) ? yyjson_get_str(path) : lvpm_json_str(row, "name");
  const char *id = lvpm_json_id(row, "id");
  if (shown == nullptr || *shown == '\0' || id == nullptr) return 0;
  if (sep.next() != 0) return -1;
  return emit_item(b, shown, false, lvpm_json_size(row, "size"), id, nullptr);
}

const char *str_or_empty(const char *s) { return s != nullptr ? s : ""; }

int row_content(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  const char *name = str_or_empty(lvpm_json_str(row, "name"));
  if (*name == '\0') return 0;
  const bool folder =
      std::strcmp(str_or_empty(lvpm_json_str(row, "type")), "folder") == 0;
  const char *id = str_or_empty(lvpm_json_id(row, "id"));
  const char *link = folder ? nullptr : lvpm_json_id(row, "link");
  if (sep.next() != 0) return -1;
  return emit_item(b, name, folder, lvpm_json_size(row, "size"), id, link);
}

using RowFn = int (*)(lvpm_buf *, yyjson_val *, Separator &);

// One listing array from the answer's member; rows that are not objects or
// fail their rule are left out.
int emit_rows(yyjson_val *root, const char *member, RowFn row, lvpm_buf *out) {
  if (lvpm_buf_put(out, "[") != 0) return -1;
  Separator sep(out);
  yyjson_val *arr = yyjson_obj_get(root, member);
  if (yyjson_is_arr(arr)) {
    std::size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, idx, max, el) {
      if (yyjson_is_obj(el) && row(out, el, sep) != 0) return -1;
    }
  }
  return lvpm_buf_put(out, "]");
}

int listing(lvpm_sess *s, const char *ep, Method how, const char *member,
            RowFn row, lvpm_buf *out, char *msg, std::size_t mn,
            std::span<const Param> params = {}) {
  DocPtr doc;
  yyjson_val *root = nullptr;
  if (int rc = request(s, ep, how, &doc, &root, msg, mn, params); rc != 0)
    return rc;
  // A listing can run to hundreds of MB. It is written into the block of
  // this thread's previous answer, whose pages are mapped already; the block
  // is taken only now, when the arguments have been read and the transport
  // has answered, since either may have looked at that answer.
  std::size_t last_size = 0;
  char *last = lvpm_result_reclaim(&last_size);
  lvpm_buf_adopt(out, last, last_size);
  // A listing is about as long as its answer: room for that much at once
  // spares the buffer its doublings. Without it the rows still grow the
  // buffer as they need.
  (void)lvpm_buf_reserve(out, yyjson_doc_get_read_size(doc.get()));
  if (emit_rows(root, member, row, out) != 0) return oom(msg, mn);
  return TROV_OK;
}

// ---------------------------------------------------------------------------
// Link tests and names.

int is_hex_hash(std::string_view s) {
  for (char c : s)
    if (!lvpm_is_hex(c)) return 0;
  return 1;
}

// RFC 4648 base32, letters in either case.
int is_base32(std::string_view s) {
  for (char c : s)
    if (!lvpm_is_alpha(c) && !(c >= '2' && c <= '7')) return 0;
  return 1;
}

char *pzbasename(const char *path) {
  if (path == nullptr) return nullptr;
  const char *slash = std::strrchr(path, '/');
  const char *back = std::strrchr(path, '\\');
  const char *cut = slash > back ? slash : back;
  return lvpm_strdup(cut != nullptr ? cut + 1 : path);
}

// An absolute http:// or https:// URL, scheme in any case. The player opens
// whatever it is given: a path, a file: or javascript: URL or an option
// must never reach it from an entry.
bool is_web_url(std::string_view u) {
  const auto starts = [u](std::string_view pre) {
    if (u.size() < pre.size()) return false;
    for (std::size_t i = 0; i < pre.size(); ++i)
      if (lvpm_to_lower(u[i]) != pre[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

int low32(yyjson_val *v) {
  return static_cast<int>(static_cast<std::uint32_t>(yyjson_get_uint(v)));
}

// ---------------------------------------------------------------------------
// Transfer creation.

int post_src(lvpm_sess *s, const char *src, lvpm_resp *r, char *msg,
             std::size_t mn) {
  BufOwner u;
  BufOwner form;
  if (url_start(u.get(), s, "transfer/create") != 0 ||
      form_body(form.get(), "src", src) != 0)
    return oom(msg, mn);
  if (lvpm_http_post(s->io, lvpm_buf_str(u.get()), kFormType, lvpm_buf_str(form.get()), r, msg, mn) != 0)
    return TROV_E_NETWORK;
  return TROV_OK;
}

bool unsafe_in_filename(char c) {
  return c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '/';
}

// The torrent's own name as a quoted header parameter, since the service names
// the transfer after the uploaded file.
int add_filename(lvpm_buf *b, std::string_view name) {
  if (name.empty()) return lvpm_buf_put(b, kUploadStem);
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!unsafe_in_filename(name[i])) continue;
    if (lvpm_buf_put(b, name.substr(run, i - run)) != 0 || lvpm_buf_put(b, "_") != 0) return -1;
    run = i + 1;
  }
  return lvpm_buf_put(b, name.substr(run));
}

int multipart(lvpm_buf *b, std::string_view name, std::string_view bytes) {
  if (lvpm_buf_put(b, kPartHead) != 0 || add_filename(b, name) != 0 ||
      lvpm_buf_put(b, kPartType) != 0 || lvpm_buf_put(b, bytes) != 0 || lvpm_buf_put(b, kPartEnd) != 0)
    return -1;
  return 0;
}

// The fetched torrent goes up as a file, unless the transport cut it short at
// a zero byte (it is then no longer one whole dictionary) or its bytes would
// end the part early; the service then fetches the link itself.
int upload(lvpm_sess *s, const char *link, const lvpm_resp *fetched,
           lvpm_resp *r, char *msg, std::size_t mn) {
  const std::string_view bytes(fetched->body, fetched->len);
  std::string_view name;
  if (lvpm_torrent_whole(bytes.data(), bytes.size(), &name) == 0 ||
      bytes.find(kBoundaryLine) != std::string_view::npos)
    return post_src(s, link, r, msg, mn);
  BufOwner u;
  BufOwner body;
  if (url_start(u.get(), s, "transfer/create") != 0 ||
      multipart(body.get(), name, bytes) != 0)
    return oom(msg, mn);
  if (lvpm_http(s->io, lvpm_buf_str(u.get()), lvpm_buf_str(body.get()), r, msg, mn) != 0) return TROV_E_NETWORK;
  return TROV_OK;
}

// Sends the one transfer/create request the link calls for; r receives its
// answer.
int submit(lvpm_sess *s, const char *link, lvpm_resp *r, char *msg,
           std::size_t mn) {
  if (lvpm_link_is_magnet(link) != 0) return post_src(s, link, r, msg, mn);
  {
    RespOwner first;
    if (lvpm_http(s->io, link, nullptr, first.get(), msg, mn) != 0) {
      // Not an error yet: the second fetch decides.
      if (mn != 0) msg[0] = '\0';
    } else if (std::string_view(first->body, first->len)
                   .starts_with(kMagnetPrefix)) {
      TextPtr magnet(
          lvpm_strndup(first->body, std::strcspn(first->body, "\r\n")));
      if (!magnet) return oom(msg, mn);
      lvpm_resp_free(first.get());
      return post_src(s, magnet.get(), r, msg, mn);
    }
  }
  RespOwner second;
  if (lvpm_http(s->io, link, nullptr, second.get(), msg, mn) != 0)
    return TROV_E_NETWORK;
  if (second->len == 0 ||
      lvpm_sniff_torrent(reinterpret_cast<const unsigned char *>(second->body),
                         second->len) == 0) {
    lvpm_msgf(msg, mn, "%s", kNotATransfer);
    return TROV_E_PROTOCOL;
  }
  return upload(s, link, second.get(), r, msg, mn);
}

// Creates the transfer. Content the account already holds is no failure:
// the call then succeeds with no id and nothing in added.
int create_transfer(lvpm_sess *s, const char *link, lvpm_buf *added, char **tid,
                    char **tname, char *msg, std::size_t mn) {
  RespOwner r;
  if (int rc = submit(s, link, r.get(), msg, mn); rc != 0) return rc;
  if (int rc = lvpm_map_status(r->code); rc != 0) {
    lvpm_msgf(msg, mn, "transfer/create answered HTTP %ld", r->code);
    return rc;
  }
  char *json = nullptr;
  char inner[kMsgSize] = {};
  int rc = lvpm_parse_transfer_create(r->body, r->len, tid, tname, nullptr,
                                      &json, inner, sizeof inner);
  TextPtr added_json(json);
  if (rc != 0) {
    if (lvpm_transfer_known(r->body, r->len) != 0) return TROV_OK;
    lvpm_msgf(msg, mn, "%s", inner);
    return rc;
  }
  if (lvpm_buf_adds(added, added_json ? added_json.get() : "{}") != 0)
    return oom(msg, mn);
  return TROV_OK;
}

// ---------------------------------------------------------------------------
// Instant links.

const char *after_slash(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

bool has_text(const char *s) { return s != nullptr && *s != '\0'; }

const lvpm_link *choose(const lvpm_links &ls, const lvpm_dlcfg &c) {
  if (c.full_season == 1 && c.episode > 0) {
    for (std::size_t i = 0; i < ls.n; ++i) {
      const lvpm_link &l = ls.v[i];
      if (!has_text(l.link) || !has_text(l.name)) continue;
      int season = 0;
      int episode = 0;
      if (lvpm_season_episode(after_slash(l.name), &season, &episode) != 0 &&
          season == c.season && episode == c.episode)
        return &l;
    }
    return nullptr;
  }
  const lvpm_link *best = nullptr;
  long long top = -1;
  for (std::size_t i = 0; i < ls.n; ++i) {
    const lvpm_link &l = ls.v[i];
    if (has_text(l.link) && l.size > top) {
      top = l.size;
      best = &l;
    }
  }
  return best;
}

int emit_instant(const lvpm_link &l, const lvpm_buf &added, lvpm_buf *out) {
  TextPtr base(pzbasename(l.name));
  if (lvpm_buf_put(out, "{\"InstantURL\":") != 0 ||
      lvpm_buf_json_str(out, l.link) != 0 ||
      lvpm_buf_put(out, ",\"InstantName\":") != 0 ||
      lvpm_buf_json_str(out, base ? base.get() : "") != 0 ||
      lvpm_buf_addf(out, ",\"InstantSize\":%lld,\"Payload\":", l.size) != 0 ||
      lvpm_buf_adds(out, lvpm_buf_str_or(&added, "null")) != 0 ||
      lvpm_buf_put(out, "}") != 0)
    return -1;
  return 0;
}

// Asks transfer/directdl for the link's files. A failed request only means
// nothing is instantly available, so its message is kept out of msg.
int instant_rows(lvpm_sess *s, const char *link, lvpm_links *rows, char *msg,
                 std::size_t mn) {
  BufOwner u;
  if (url_start(u.get(), s, "transfer/directdl") != 0) return oom(msg, mn);
  char ignored[kMsgSize] = {};
  yyjson_doc *d = nullptr;
  yyjson_val *root = nullptr;
  if (pz_post_form(s, lvpm_buf_str(u.get()), "src", link, &d, &root, "transfer/directdl",
                   ignored, sizeof ignored) != TROV_OK) {
    // Running out of memory says nothing about the content; taking it as
    // "not instant" would let KeepInstantOnly delete what was just added.
    const std::string_view why = ignored;
    if (why == kOutOfMemory || why == "transfer/directdl: out of memory")
      return oom(msg, mn);
    return TROV_OK;
  }
  DocPtr doc(d);
  // A row lost to memory would change which file is chosen.
  if (lvpm_links_collect(root, rows) != 0) return oom(msg, mn);
  return TROV_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session.

int lvpm_sess_open(lvpm_sess *s, const quarnel_io *io, const lvpm_cfg *cfg,
                   char *, std::size_t) {
  s->io = io;
  s->cfg = cfg;
  return TROV_OK;
}

void lvpm_sess_close(lvpm_sess *s) {
  s->io = nullptr;
  s->cfg = nullptr;
}

// ---------------------------------------------------------------------------
// Operations.

int lvpm_do_validate(lvpm_sess *s, const char *id, lvpm_buf *out, char *msg,
                     std::size_t mn) {
  DocPtr doc;
  yyjson_val *root = nullptr;
  if (int rc = request(s, "account/info", Method::get, &doc, &root, msg, mn);
      rc != 0)
    return rc;
  doc.reset();
  // An ID is drawn only when the settings carry none.
  char guid[kGuidSize] = {};
  if (!has_text(id) && guid_new(guid, sizeof guid) != 0) {
    lvpm_msgf(msg, mn, "no random source");
    return TROV_E_PROTOCOL;
  }
  if (lvpm_buf_put(out, "{\"RuntimeType\":\"Premiumize\",\"ID\":") != 0 ||
      lvpm_buf_json_str(out, has_text(id) ? id : guid) != 0 ||
      lvpm_buf_put(out, "}") != 0)
    return oom(msg, mn);
  return TROV_OK;
}

int lvpm_do_list_root(lvpm_buf *out, char *, std::size_t) {
  constexpr std::string_view kRoot =
      "[{\"name\":\"transfers\",\"path\":\"transfers\",\"folder\":true,"
      "\"size\":-1},{\"name\":\"files\",\"path\":\"files\",\"folder\":true,"
      "\"size\":-1}]";
  return lvpm_buf_put(out, kRoot) != 0 ? TROV_E_PROTOCOL : TROV_OK;
}

int lvpm_do_list_transfers(lvpm_sess *s, lvpm_buf *out, char *msg,
                           std::size_t mn) {
  return listing(s, "transfer/list", Method::post_empty, "transfers",
                 row_transfer, out, msg, mn);
}

int lvpm_do_list_files(lvpm_sess *s, lvpm_buf *out, char *msg, std::size_t mn) {
  return listing(s, "item/listall", Method::get, "files", row_file, out, msg,
                 mn);
}

int lvpm_do_list_folder(lvpm_sess *s, const char *folder_id, lvpm_buf *out,
                        char *msg, std::size_t mn) {
  const char *id = str_or_empty(folder_id);
  if ((id[0] == 't' || id[0] == 'f') && id[1] != '\0') ++id;
  const Param params[] = {{"includebreadcrumbs", "true"},
                          {*id != '\0' ? "id" : nullptr, id}};
  return listing(s, "folder/list", Method::get, "content", row_content, out,
                 msg, mn, params);
}

int lvpm_do_stream(lvpm_sess *s, const char *link, const char *item_id,
                   lvpm_buf *out, char *msg, std::size_t mn) {
  if (has_text(link)) {
    if (!is_web_url(link)) {
      lvpm_msgf(msg, mn, "%s", kNotWebUrl);
      return TROV_E_CONFIG;
    }
    if (lvpm_buf_put(out, "{\"url\":") != 0 || lvpm_buf_json_str(out, link) != 0 ||
        lvpm_buf_put(out, ",\"name\":\"\",\"size\":-1}") != 0)
      return TROV_E_PROTOCOL;
    return TROV_OK;
  }
  if (!has_text(item_id)) {
    lvpm_msgf(msg, mn, "%s", kNoCandidate);
    return TROV_E_NOTFOUND;
  }
  DocPtr doc;
  yyjson_val *root = nullptr;
  const Param params[] = {{"id", item_id}};
  if (int rc =
          request(s, "item/details", Method::get, &doc, &root, msg, mn, params);
      rc != 0)
    return rc;
  // Written straight from the answer, so no copy can fail on the way.
  const char *url = lvpm_json_id(root, "link");
  if (url == nullptr) {
    lvpm_msgf(msg, mn, "item/details returned no link");
    return TROV_E_NOTFOUND;
  }
  if (lvpm_buf_put(out, "{\"url\":") != 0 || lvpm_buf_json_str(out, url) != 0 ||
      lvpm_buf_put(out, ",\"name\":") != 0 ||
      lvpm_buf_json_str(out, str_or_empty(lvpm_json_str(root, "name"))) != 0 ||
      lvpm_buf_addf(out, ",\"size\":%lld}", lvpm_json_size(root, "size")) != 0)
    return oom(msg, mn);
  return TROV_OK;
}

int lvpm_dlcfg_parse(const char *config_json, lvpm_dlcfg *c, char *msg,
                     std::size_t mn) {
  *c = lvpm_dlcfg{};
  DocPtr doc(lvpm_json_read(
      config_json, config_json != nullptr ? std::strlen(config_json) : 0));
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    lvpm_msgf(msg, mn, "config is not a JSON object");
    return TROV_E_CONFIG;
  }
  c->link = lvpm_strdup(lvpm_json_id(root, "Link"));
  c->full_season = yyjson_is_true(yyjson_obj_get(root, "FullSeason")) ? 1 : 0;
  c->season = low32(yyjson_obj_get(root, "Season"));
  c->episode = low32(yyjson_obj_get(root, "Episode"));
  c->keep_instant_only =
      yyjson_is_true(yyjson_obj_get(root, "KeepInstantOnly")) ? 1 : 0;
  doc.reset();
  // A link that holds an escaped zero byte is as empty as "".
  if (!has_text(c->link)) {
    lvpm_dlcfg_free(c);
    lvpm_msgf(msg, mn, "Link is empty");
    return TROV_E_CONFIG;
  }
  if (std::strlen(c->link) > kMaxLink) {
    lvpm_dlcfg_free(c);
    lvpm_msgf(msg, mn, "Link longer than 3 KiB");
    return TROV_E_CONFIG;
  }
  return TROV_OK;
}

void lvpm_dlcfg_free(lvpm_dlcfg *c) {
  std::free(c->link);
  *c = lvpm_dlcfg{};
}

int lvpm_link_is_magnet(const char *link) {
  if (link == nullptr) return 0;
  const std::string_view l(link);
  if (!l.starts_with(kMagnetPrefix)) return 0;
  const std::size_t at = l.find(kBtih);
  if (at == std::string_view::npos) return 0;
  std::string_view hash = l.substr(at + kBtih.size());
  hash = hash.substr(0, hash.find('&'));
  if (hash.size() == 40) return is_hex_hash(hash);
  if (hash.size() == 32) return is_base32(hash);
  return 0;
}

int lvpm_do_download(lvpm_sess *s, const char *config_json, int writes_allowed,
                     lvpm_buf *out, char *msg, std::size_t mn) {
  if (writes_allowed == 0) {
    lvpm_msgf(msg, mn, "%s", kGateShut);
    return TROV_E_REFUSED_WRITE;
  }
  DlcfgOwner cfg;
  if (int rc = lvpm_dlcfg_parse(config_json, cfg.get(), msg, mn); rc != 0)
    return rc;
  BufOwner added;
  char *tid_raw = nullptr;
  char *tname_raw = nullptr;
  int rc =
      create_transfer(s, cfg->link, added.get(), &tid_raw, &tname_raw, msg, mn);
  TextPtr tid(tid_raw);
  TextPtr tname(tname_raw);
  if (rc != 0) return rc;

  LinksOwner rows;
  if (int irc = instant_rows(s, cfg->link, rows.get(), msg, mn); irc != 0)
    return irc;
  if (const lvpm_link *pick = choose(*rows, *cfg)) {
    if (emit_instant(*pick, *added, out) != 0) return oom(msg, mn);
    return TROV_OK;
  }
  lvpm_links_free(rows.get());
  // Without an id the transfer was already in the account: not ours to drop.
  if (cfg->keep_instant_only == 1 && tid) {
    if (int drc = lvpm_do_delete(s, tid.get(), msg, mn); drc != 0) return drc;
  }
  if (lvpm_buf_adds(out, lvpm_buf_str_or(added.get(), "{}")) != 0)
    return oom(msg, mn);
  return TROV_OK;
}

int lvpm_do_delete(lvpm_sess *s, const char *transfer_id, char *msg,
                   std::size_t mn) {
  DocPtr doc;
  yyjson_val *root = nullptr;
  return post_field(s, "transfer/delete", "id", str_or_empty(transfer_id), &doc,
                    &root, msg, mn);
}
