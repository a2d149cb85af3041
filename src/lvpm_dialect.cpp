// lvpm_dialect.cpp: the Premiumize API session, the one path its requests
// take (send), and the operations built on it: validation, browsing, stream
// resolution and the download with its instant-link choice. The file reads
// in that order; the download's steps follow lvpm_do_download in the order
// it runs them.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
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
constexpr const char *kDetailsNotWeb =
    "item/details gave a link that is not a web link (http or https); it is "
    "refused";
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

// ---------------------------------------------------------------------------
// Requests to the service. Every request goes out through send(); the
// request names below are thin entry points over it.

// One query parameter; a null key leaves the parameter out.
struct Param {
  const char *key;
  const char *val;
};

// What one request sends to ep: its query parameters after the API key, and
// a body of type ctype, or nothing for a GET (ctype null).
struct Request {
  const char *ep;
  std::span<const Param> params = {};
  const char *ctype = nullptr;
  const char *body = nullptr;
};

// The service's answer to one request: the code, why it failed, and on
// success the parsed document with its root object, owned together.
struct Reply {
  int rc = TROV_OK;
  lvpm_fault fault = lvpm_fault::none;
  DocPtr doc;
  yyjson_val *root = nullptr;

  bool ok() const { return rc == TROV_OK; }
};

Reply out_of_memory(char *msg, std::size_t mn) {
  Reply r;
  r.rc = lvpm_oom(msg, mn);
  r.fault = lvpm_fault::out_of_memory;
  return r;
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

// Builds the request's URL and sends it; read(arg, answer) then runs on the
// transport's own text, so no copy of a listing's answer is made on the way.
// TROV_E_NETWORK when the exchange failed, "out of memory" when the URL
// could not be built (*fault says so), else what read returned.
int send(lvpm_sess *s, const Request &req, lvpm_reader read, void *arg,
         lvpm_fault *fault, char *msg, std::size_t mn) {
  const char *key = s->cfg != nullptr ? s->cfg->apikey : nullptr;
  BufOwner url;
  bool built = lvpm_buf_adds(url.get(), kBaseUrl) == 0 &&
               lvpm_buf_adds(url.get(), req.ep) == 0 &&
               lvpm_buf_query(url.get(), "apikey", key) == 0;
  for (const Param &p : req.params)
    built = built && (p.key == nullptr ||
                      lvpm_buf_query(url.get(), p.key, p.val) == 0);
  if (!built) {
    *fault = lvpm_fault::out_of_memory;
    return lvpm_oom(msg, mn);
  }
  int rc = TROV_OK;
  if (lvpm_http_read(s->io, lvpm_buf_str(url.get()), req.ctype, req.body, read,
                     arg, &rc, msg, mn) != 0) {
    *fault = lvpm_fault::other;
    return TROV_E_NETWORK;
  }
  return rc;
}

// The reader of an ordinary request: the status, then the API envelope.
struct Judging {
  Reply *reply;
  const char *what;
  char *msg;
  std::size_t mn;
};

int judge(void *arg, const lvpm_answer *a) {
  const Judging &j = *static_cast<const Judging *>(arg);
  if (int rc = lvpm_map_status(a->code); rc != TROV_OK) {
    lvpm_msgf(j.msg, j.mn, "%s answered HTTP %ld", j.what, a->code);
    j.reply->fault = lvpm_fault::other;
    return rc;
  }
  return lvpm_parse_success(a->body, a->len, OutPtr(j.reply->doc),
                            &j.reply->root, j.what, j.msg, j.mn,
                            &j.reply->fault);
}

// Sends req and returns the judged answer.
Reply request(lvpm_sess *s, const Request &req, char *msg, std::size_t mn) {
  Reply r;
  Judging j{&r, req.ep, msg, mn};
  r.rc = send(s, req, judge, &j, &r.fault, msg, mn);
  if (!r.ok()) {
    r.doc.reset();
    r.root = nullptr;
  }
  return r;
}

Reply pz_get(lvpm_sess *s, const char *ep, char *msg, std::size_t mn,
             std::span<const Param> params = {}) {
  return request(s, {ep, params}, msg, mn);
}

// A form POST of one field.
Reply pz_post_form(lvpm_sess *s, const char *ep, const char *key,
                   const char *val, char *msg, std::size_t mn) {
  BufOwner form;
  if (form_body(form.get(), key, val) != 0) return out_of_memory(msg, mn);
  return request(s, {ep, {}, kFormType, lvpm_buf_str(form.get())}, msg, mn);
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

bool has_text(const char *s) { return s != nullptr && *s != '\0'; }

const char *str_or_empty(const char *s) { return s != nullptr ? s : ""; }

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

int put_size(lvpm_buf *b, long long size) {
  constexpr std::string_view kKey = ",\"size\":";
  char tmp[32];
  std::memcpy(tmp, kKey.data(), kKey.size());
  auto res = std::to_chars(tmp + kKey.size(), tmp + sizeof tmp, size);
  return lvpm_buf_put(
      b, std::string_view(tmp, static_cast<std::size_t>(res.ptr - tmp)));
}

// A transfer's folder: its kind-letter id is path, id and locator at once;
// the transfer's own id follows when the service gave one.
int emit_transfer_folder(lvpm_buf *b, const char *name, const char *folder_id,
                         const char *transfer_id) {
  if (lvpm_buf_put(b, "{\"name\":") != 0 || lvpm_buf_json_str(b, name) != 0 ||
      lvpm_buf_put(b, ",\"path\":") != 0)
    return -1;
  const std::size_t at = lvpm_buf_len(b);
  if (lvpm_buf_json_kind_id(b, 't', folder_id) != 0) return -1;
  const std::size_t end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"folder\":true,\"size\":-1,\"id\":") != 0 ||
      lvpm_buf_repeat(b, at, end) != 0 ||
      lvpm_buf_put(b, ",\"locator\":") != 0 ||
      lvpm_buf_repeat(b, at, end) != 0)
    return -1;
  if (transfer_id != nullptr && (lvpm_buf_put(b, ",\"transfer\":") != 0 ||
                                 lvpm_buf_json_str(b, transfer_id) != 0))
    return -1;
  return lvpm_buf_put(b, "}");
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
      put_size(b, size) != 0 || lvpm_buf_put(b, ",\"id\":") != 0)
    return -1;
  const std::size_t id_at = lvpm_buf_len(b);
  if (lvpm_buf_json_kind_id(b, 'f', id) != 0) return -1;
  const std::size_t id_end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"locator\":") != 0) return -1;
  const int rc = link != nullptr ? lvpm_buf_json_str(b, link)
                                 : lvpm_buf_repeat(b, id_at, id_end);
  return rc != 0 ? -1 : lvpm_buf_put(b, "}");
}

int row_transfer(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  const char *folder_id = lvpm_json_id(row, "folder_id");
  const char *name = lvpm_json_text(row, "name");
  if (folder_id == nullptr || name == nullptr) return 0;
  if (sep.next() != 0) return -1;
  return emit_transfer_folder(b, name, folder_id, nullptr);
}

// The same row with the transfer's own id after it, for the listing by
// transfer id; the plain listing's bytes stay as hosts know them.
int row_transfer_with_id(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  const char *folder_id = lvpm_json_id(row, "folder_id");
  const char *name = lvpm_json_text(row, "name");
  if (folder_id == nullptr || name == nullptr) return 0;
  if (sep.next() != 0) return -1;
  return emit_transfer_folder(b, name, folder_id, lvpm_json_id(row, "id"));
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

// The seconds in a transfer message's "ETA is 3 minutes" (the service's
// wording; "second", "minute", "hour" or "day", singular or plural), or -1
// when the message names none.
constexpr long long eta_seconds(std::string_view m) {
  constexpr std::string_view kEta = "ETA is ";
  const std::size_t at = m.find(kEta);
  if (at == std::string_view::npos) return -1;
  m.remove_prefix(at + kEta.size());
  long long n = 0;
  std::size_t digits = 0;
  for (; digits < m.size() && m[digits] >= '0' && m[digits] <= '9'; ++digits) {
    if (digits == 9) return -1;  // no fetch is that far off
    n = n * 10 + (m[digits] - '0');
  }
  if (digits == 0 || digits >= m.size() || m[digits] != ' ') return -1;
  m.remove_prefix(digits + 1);
  constexpr struct {
    std::string_view unit;
    long long seconds;
  } kUnits[] = {{"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}};
  for (const auto &u : kUnits)
    if (m.starts_with(u.unit)) return n * u.seconds;
  return -1;
}
static_assert(eta_seconds("Downloading at 4.1 MB/s. ETA is 3 minutes") == 180);
static_assert(eta_seconds("ETA is 1 hour") == 3600);
static_assert(eta_seconds("ETA is 45 seconds left") == 45);
static_assert(eta_seconds("ETA is unknown") == -1);
static_assert(eta_seconds("ETA is 3") == -1);
static_assert(eta_seconds("ETA is 3 fortnights") == -1);
static_assert(eta_seconds("") == -1);

// The share done, in whole percent, from a progress the service gives as a
// fraction from 0 to 1; -1 when it gives none.
long long percent_done(yyjson_val *progress) {
  if (!yyjson_is_num(progress)) return -1;
  const double p = yyjson_get_num(progress);
  if (!(p >= 0.0 && p <= 1.0)) return -1;
  return static_cast<long long>(p * 100.0 + 1e-9);
}

// A transfer without a folder yet: one the service is still fetching, has
// queued, or gave up on. It has nothing to list into or play, so it carries
// no "id" or "locator"; its own id is what a host matches it by.
int row_unfinished(lvpm_buf *b, yyjson_val *row, Separator &sep) {
  const char *id = lvpm_json_id(row, "id");
  if (id == nullptr || lvpm_json_id(row, "folder_id") != nullptr) return 0;
  const char *name = lvpm_json_text(row, "name");
  const char *status = str_or_empty(lvpm_json_text(row, "status"));
  const char *message = lvpm_json_str(row, "message");
  if (sep.next() != 0 || lvpm_buf_put(b, "{\"name\":") != 0) return -1;
  const std::size_t name_at = lvpm_buf_len(b);
  if (lvpm_buf_json_str(b, str_or_empty(name)) != 0) return -1;
  const std::size_t name_end = lvpm_buf_len(b);
  if (lvpm_buf_put(b, ",\"path\":") != 0 ||
      lvpm_buf_repeat(b, name_at, name_end) != 0 ||
      lvpm_buf_put(b, ",\"folder\":false,\"size\":-1,\"transfer\":") != 0 ||
      lvpm_buf_json_str(b, id) != 0 || lvpm_buf_put(b, ",\"status\":") != 0 ||
      lvpm_buf_json_str(b, status) != 0)
    return -1;
  return lvpm_buf_addf(b, ",\"progress\":%lld,\"eta\":%lld}",
                       percent_done(yyjson_obj_get(row, "progress")),
                       message != nullptr ? eta_seconds(message) : -1LL);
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

// What a listing is made of: the request that gets its answer, the answer's
// member that holds the rows, and the rule that writes one row.
struct Listing {
  const char *ep;
  const char *member;
  RowFn row;
};

// In lvpm_listing's order.
constexpr std::array<Listing, 5> kListings{{
    {"transfer/list", "transfers", row_transfer},
    {"transfer/list", "transfers", row_transfer_with_id},
    {"transfer/list", "transfers", row_unfinished},
    {"item/listall", "files", row_file},
    {"folder/list", "content", row_content},
}};

const Listing &listing_of(lvpm_listing kind) {
  return kListings[static_cast<std::size_t>(kind)];
}

// Readies out for a listing of an answer len bytes long. A listing can run
// to hundreds of MB. It is written into the block of this thread's previous
// answer, whose pages are mapped already; the block is taken only once the
// transport has answered, when the arguments have been read and the
// transport is done with whatever it looked at. A listing is about as long
// as its answer: room for that much at once spares the buffer its
// doublings. Without it the rows still grow the buffer as they need.
void make_room(lvpm_buf *out, std::size_t len) {
  std::size_t last_size = 0;
  char *last = lvpm_result_reclaim(&last_size);
  lvpm_buf_adopt(out, last, last_size);
  (void)lvpm_buf_reserve(out, len);
}

// The answer read as one document.
int read_whole(const Listing &l, std::string_view text, lvpm_buf *out,
               char *msg, std::size_t mn) {
  DocPtr doc;
  yyjson_val *root = nullptr;
  if (int rc = lvpm_parse_success(text.data(), text.size(), OutPtr(doc), &root,
                                  l.ep, msg, mn);
      rc != TROV_OK)
    return rc;
  make_room(out, text.size());
  if (emit_rows(root, l.member, l.row, out) != 0) return lvpm_oom(msg, mn);
  return TROV_OK;
}

// True when the answer without its rows (the array's text replaced by [])
// is a success; nothing else of it is kept. Every failure is left to the
// whole answer's reading, which words it as it always has.
bool envelope_succeeds(const Listing &l, std::string_view text,
                       lvpm_span array) {
  BufOwner env;
  if (lvpm_buf_put(env.get(), text.substr(0, array.at)) != 0 ||
      lvpm_buf_put(env.get(), "[]") != 0 ||
      lvpm_buf_put(env.get(), text.substr(array.end)) != 0)
    return false;
  DocPtr doc;
  yyjson_val *root = nullptr;
  char ignored[kMsgSize];
  return lvpm_parse_success(lvpm_buf_str(env.get()), lvpm_buf_len(env.get()),
                            OutPtr(doc), &root, l.ep, ignored,
                            sizeof ignored) == TROV_OK;
}

// As lvpm_parse_success words a reader that ran out of memory.
int read_oom(const Listing &l, char *msg, std::size_t mn) {
  char inner[kMsgSize];
  const int rc = lvpm_oom(inner, sizeof inner);
  lvpm_msgf(msg, mn, "%s: %s", l.ep, inner);
  return rc;
}

// Writes the rows of one slice, as emit_rows does those of the whole array.
struct SliceRows {
  const Listing *l;
  lvpm_buf *out;
  Separator sep;
};

int slice_rows(void *arg, yyjson_val *rows) {
  SliceRows &w = *static_cast<SliceRows *>(arg);
  std::size_t idx, max;
  yyjson_val *el;
  yyjson_arr_foreach(rows, idx, max, el) {
    if (yyjson_is_obj(el) && w.l->row(w.out, el, w.sep) != 0) return -1;
  }
  return 0;
}

// The answer read a slice of its rows at a time, so that no document of the
// whole answer is made: the listing's pages are the only large fresh ones.
// Nothing, with out emptied, when the answer has to be read as one
// document.
std::optional<int> read_sliced(const Listing &l, std::string_view text,
                               std::size_t slice_bytes, lvpm_buf *out,
                               char *msg, std::size_t mn) {
  make_room(out, text.size());
  if (lvpm_buf_put(out, "[") != 0) return lvpm_oom(msg, mn);
  SliceRows w{&l, out, Separator(out)};
  lvpm_span array{};
  switch (lvpm_rows_read(text, l.member, slice_bytes, slice_rows, &w, &array)) {
    case lvpm_rows_end::read:
      break;
    case lvpm_rows_end::no_memory:
      return read_oom(l, msg, mn);
    case lvpm_rows_end::stopped:
      return lvpm_oom(msg, mn);
    case lvpm_rows_end::unplaced:
      lvpm_buf_clear(out);
      return std::nullopt;
  }
  if (!envelope_succeeds(l, text, array)) {
    lvpm_buf_clear(out);
    return std::nullopt;
  }
  if (lvpm_buf_put(out, "]") != 0) return lvpm_oom(msg, mn);
  return TROV_OK;
}

// The reader of a listing's request.
struct Listed {
  lvpm_listing kind;
  lvpm_buf *out;
  char *msg;
  std::size_t mn;
};

int read_listing(void *arg, const lvpm_answer *a) {
  const Listed &l = *static_cast<const Listed *>(arg);
  return lvpm_list_answer(l.kind, a, kSliceBytes, l.out, l.msg, l.mn);
}

// Sends req and writes the listing of its answer while the transport still
// holds the text.
int fetch_listing(lvpm_sess *s, const Request &req, lvpm_listing kind,
                  lvpm_buf *out, char *msg, std::size_t mn) {
  Listed l{kind, out, msg, mn};
  lvpm_fault fault = lvpm_fault::none;
  return send(s, req, read_listing, &l, &fault, msg, mn);
}

// ---------------------------------------------------------------------------
// Stream links.

// A web URL: an absolute http:// or https:// URL (scheme in any case) with
// a host, its authority plain ASCII (a player's resolver may read fullwidth
// digits or ideographic full stops as an address no host's check saw), and
// without a space or any control character anywhere in it (C0, DEL, and C1
// written as UTF-8). Every link the library hands a host to open
// is one: the player opens whatever it is given, and a path, a file: or
// javascript: URL, an option, or a line break that starts a playlist line of
// its own must never reach it.
bool is_web_url(const char *link) {
  const std::string_view u(link);
  const std::size_t from = lvpm_ci_prefix(link, "http://")    ? 7
                           : lvpm_ci_prefix(link, "https://") ? 8
                                                              : 0;
  if (from == 0) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    const auto next = i + 1 < u.size() ? static_cast<unsigned char>(u[i + 1]) : 0;
    if (c <= 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F))
      return false;
  }
  // The host: the authority without its user information and its port.
  std::string_view host = u.substr(from, u.find_first_of("/?#", from) - from);
  for (const char c : host)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  return !host.empty();
}

// ---------------------------------------------------------------------------
// Download configuration and link tests.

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

int low32(yyjson_val *v) {
  return static_cast<int>(static_cast<std::uint32_t>(yyjson_get_uint(v)));
}

// ---------------------------------------------------------------------------
// Download steps, declared in the order they run; lvpm_do_download below
// calls them one after the other, and their definitions follow it in the
// same order.

// What transfer/create added: its id (null when the account already held
// the content, so nothing of ours was added) and the answer as JSON text
// (empty in that case).
struct Added {
  TextPtr id;
  TextPtr name;
  BufOwner json;
};

// 1. Create the transfer from the link: a magnet goes up as it is, another
//    link is fetched and what it serves (a magnet or a torrent file) goes up.
int create_transfer(lvpm_sess *s, const char *link, Added *added, char *msg,
                    std::size_t mn);
// 2-4. Ask for the link's instant files, choose one, and answer with it;
//    *answered tells whether one was chosen.
int answer_instant(lvpm_sess *s, const lvpm_dlcfg &cfg, const Added &added,
                   lvpm_buf *out, bool *answered, char *msg, std::size_t mn);
// 5. Nothing instant: delete the transfer when only instant content is
//    wanted, and answer with what was added.
int answer_added(lvpm_sess *s, const lvpm_dlcfg &cfg, const Added &added,
                 lvpm_buf *out, char *msg, std::size_t mn);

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
  if (Reply info = pz_get(s, "account/info", msg, mn); !info.ok())
    return info.rc;
  // An ID is drawn only when the settings carry none.
  char guid[kGuidSize] = {};
  if (!has_text(id) && guid_new(guid, sizeof guid) != 0) {
    lvpm_msgf(msg, mn, "no random source");
    return TROV_E_PROTOCOL;
  }
  if (lvpm_buf_put(out, "{\"RuntimeType\":\"Premiumize\",\"ID\":") != 0 ||
      lvpm_buf_json_str(out, has_text(id) ? id : guid) != 0 ||
      lvpm_buf_put(out, "}") != 0)
    return lvpm_oom(msg, mn);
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
  return fetch_listing(s, {"transfer/list", {}, kFormType, ""},
                       lvpm_listing::transfers, out, msg, mn);
}

int lvpm_do_list_transfer_ids(lvpm_sess *s, lvpm_buf *out, char *msg,
                              std::size_t mn) {
  return fetch_listing(s, {"transfer/list", {}, kFormType, ""},
                       lvpm_listing::transfer_ids, out, msg, mn);
}

int lvpm_do_list_unfinished(lvpm_sess *s, lvpm_buf *out, char *msg,
                             std::size_t mn) {
  return fetch_listing(s, {"transfer/list", {}, kFormType, ""},
                       lvpm_listing::unfinished, out, msg, mn);
}

int lvpm_do_list_files(lvpm_sess *s, lvpm_buf *out, char *msg, std::size_t mn) {
  return fetch_listing(s, {"item/listall"}, lvpm_listing::files, out, msg, mn);
}

int lvpm_do_list_folder(lvpm_sess *s, const char *folder_id, lvpm_buf *out,
                        char *msg, std::size_t mn) {
  const char *id = str_or_empty(folder_id);
  if ((id[0] == 't' || id[0] == 'f') && id[1] != '\0') ++id;
  const Param params[] = {{"includebreadcrumbs", "true"},
                          {*id != '\0' ? "id" : nullptr, id}};
  return fetch_listing(s, {"folder/list", params}, lvpm_listing::folder, out,
                       msg, mn);
}

int lvpm_list_answer(lvpm_listing kind, const lvpm_answer *a,
                     std::size_t slice_bytes, lvpm_buf *out, char *msg,
                     std::size_t mn) {
  const Listing &l = listing_of(kind);
  if (int rc = lvpm_map_status(a->code); rc != TROV_OK) {
    lvpm_msgf(msg, mn, "%s answered HTTP %ld", l.ep, a->code);
    return rc;
  }
  const std::string_view text(a->body, a->len);
  if (slice_bytes != 0) {
    if (const std::optional<int> rc =
            read_sliced(l, text, slice_bytes, out, msg, mn))
      return *rc;
  }
  return read_whole(l, text, out, msg, mn);
}

int lvpm_do_stream(lvpm_sess *s, const char *link, const char *item_id,
                   lvpm_buf *out, char *msg, std::size_t mn) {
  if (has_text(link)) {
    if (!is_web_url(link)) {
      lvpm_msgf(msg, mn, "%s", kNotWebUrl);
      return TROV_E_CONFIG;
    }
    if (lvpm_buf_put(out, "{\"url\":") != 0 ||
        lvpm_buf_json_str(out, link) != 0 ||
        lvpm_buf_put(out, ",\"name\":\"\",\"size\":-1}") != 0)
      return TROV_E_PROTOCOL;
    return TROV_OK;
  }
  if (!has_text(item_id)) {
    lvpm_msgf(msg, mn, "%s", kNoCandidate);
    return TROV_E_NOTFOUND;
  }
  const Param params[] = {{"id", item_id}};
  const Reply item = pz_get(s, "item/details", msg, mn, params);
  if (!item.ok()) return item.rc;
  // Written straight from the answer, so no copy can fail on the way.
  // A link that is no web URL is none a host may open.
  const char *url = lvpm_json_id(item.root, "link");
  if (url == nullptr) {
    lvpm_msgf(msg, mn, "item/details returned no link");
    return TROV_E_NOTFOUND;
  }
  // Said as it is: "no link" sends a viewer looking for a missing file.
  if (!is_web_url(url)) {
    lvpm_msgf(msg, mn, "%s", kDetailsNotWeb);
    return TROV_E_NOTFOUND;
  }
  if (lvpm_buf_put(out, "{\"url\":") != 0 || lvpm_buf_json_str(out, url) != 0 ||
      lvpm_buf_put(out, ",\"name\":") != 0 ||
      lvpm_buf_json_str(out, str_or_empty(lvpm_json_str(item.root, "name"))) !=
          0 ||
      lvpm_buf_addf(out, ",\"size\":%lld}",
                    lvpm_json_size(item.root, "size")) != 0)
    return lvpm_oom(msg, mn);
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
  DlcfgOwner cfg;
  cfg->link = lvpm_strdup(lvpm_json_id(root, "Link"));
  cfg->full_season = yyjson_is_true(yyjson_obj_get(root, "FullSeason")) ? 1 : 0;
  cfg->season = low32(yyjson_obj_get(root, "Season"));
  cfg->episode = low32(yyjson_obj_get(root, "Episode"));
  cfg->keep_instant_only =
      yyjson_is_true(yyjson_obj_get(root, "KeepInstantOnly")) ? 1 : 0;
  doc.reset();
  // A link that holds an escaped zero byte is as empty as "".
  if (!has_text(cfg->link)) {
    lvpm_msgf(msg, mn, "Link is empty");
    return TROV_E_CONFIG;
  }
  if (std::strlen(cfg->link) > kMaxLink) {
    lvpm_msgf(msg, mn, "Link longer than 3 KiB");
    return TROV_E_CONFIG;
  }
  *c = cfg.release();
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

// ---------------------------------------------------------------------------
// Download.

int lvpm_do_download(lvpm_sess *s, const char *config_json, int writes_allowed,
                     lvpm_buf *out, char *msg, std::size_t mn) {
  if (writes_allowed == 0) {
    lvpm_msgf(msg, mn, "%s", kGateShut);
    return TROV_E_REFUSED_WRITE;
  }
  DlcfgOwner cfg;
  if (int rc = lvpm_dlcfg_parse(config_json, cfg.get(), msg, mn); rc != 0)
    return rc;
  Added added;
  if (int rc = create_transfer(s, cfg->link, &added, msg, mn); rc != 0)
    return rc;
  bool answered = false;
  if (int rc = answer_instant(s, *cfg, added, out, &answered, msg, mn);
      rc != 0 || answered)
    return rc;
  return answer_added(s, *cfg, added, out, msg, mn);
}

int lvpm_do_delete(lvpm_sess *s, const char *transfer_id, char *msg,
                   std::size_t mn) {
  return pz_post_form(s, "transfer/delete", "id", str_or_empty(transfer_id),
                      msg, mn)
      .rc;
}

namespace {

// ---- 1. Create the transfer.

// The reader of transfer/create. Content the account already holds is no
// failure: the answer then adds nothing.
struct Creating {
  Added *added;
  char *msg;
  std::size_t mn;
};

int read_created(void *arg, const lvpm_answer *a) {
  const Creating &c = *static_cast<const Creating *>(arg);
  if (int rc = lvpm_map_status(a->code); rc != 0) {
    lvpm_msgf(c.msg, c.mn, "transfer/create answered HTTP %ld", a->code);
    return rc;
  }
  TextPtr json;
  char inner[kMsgSize] = {};
  if (int rc = lvpm_parse_transfer_create(
          a->body, a->len, OutPtr(c.added->id), OutPtr(c.added->name),
          nullptr, OutPtr(json), inner, sizeof inner);
      rc != 0) {
    if (lvpm_transfer_known(a->body, a->len) != 0) return TROV_OK;
    lvpm_msgf(c.msg, c.mn, "%s", inner);
    return rc;
  }
  if (lvpm_buf_adds(c.added->json.get(), json ? json.get() : "{}") != 0)
    return lvpm_oom(c.msg, c.mn);
  return TROV_OK;
}

// Sends transfer/create with body (of type ctype) and reads what it added.
int create(lvpm_sess *s, const char *ctype, const char *body, Added *added,
           char *msg, std::size_t mn) {
  Creating c{added, msg, mn};
  lvpm_fault fault = lvpm_fault::none;
  return send(s, {"transfer/create", {}, ctype, body}, read_created, &c,
              &fault, msg, mn);
}

// The link itself as the form's src: the service fetches it.
int create_from_src(lvpm_sess *s, const char *src, Added *added, char *msg,
                    std::size_t mn) {
  BufOwner form;
  if (form_body(form.get(), "src", src) != 0) return lvpm_oom(msg, mn);
  return create(s, kFormType, lvpm_buf_str(form.get()), added, msg, mn);
}

bool unsafe_in_filename(char c) {
  return c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '/';
}

// The torrent's own name as a quoted header parameter, since the service names
// the transfer after the uploaded file.
int put_filename(lvpm_buf *b, std::string_view name) {
  if (name.empty()) return lvpm_buf_put(b, kUploadStem);
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!unsafe_in_filename(name[i])) continue;
    if (lvpm_buf_put(b, name.substr(run, i - run)) != 0 ||
        lvpm_buf_put(b, "_") != 0)
      return -1;
    run = i + 1;
  }
  return lvpm_buf_put(b, name.substr(run));
}

int multipart(lvpm_buf *b, std::string_view name, std::string_view bytes) {
  if (lvpm_buf_put(b, kPartHead) != 0 || put_filename(b, name) != 0 ||
      lvpm_buf_put(b, kPartType) != 0 || lvpm_buf_put(b, bytes) != 0 ||
      lvpm_buf_put(b, kPartEnd) != 0)
    return -1;
  return 0;
}

// The fetched torrent goes up as a file, unless the transport cut it short at
// a zero byte (it is then no longer one whole dictionary) or its bytes would
// end the part early; the service then fetches the link itself.
int create_from_torrent(lvpm_sess *s, const char *link, std::string_view bytes,
                        Added *added, char *msg, std::size_t mn) {
  std::string_view name;
  if (lvpm_torrent_whole(bytes.data(), bytes.size(), &name) == 0 ||
      bytes.find(kBoundaryLine) != std::string_view::npos)
    return create_from_src(s, link, added, msg, mn);
  BufOwner body;
  if (multipart(body.get(), name, bytes) != 0) return lvpm_oom(msg, mn);
  return create(s, kMultipartType, lvpm_buf_str(body.get()), added, msg, mn);
}

// The first line of what the link serves when that is a magnet, else null
// with *rc TROV_OK. A failed fetch is no error yet: the second fetch decides.
TextPtr redirect_magnet(lvpm_sess *s, const char *link, int *rc, char *msg,
                        std::size_t mn) {
  *rc = TROV_OK;
  RespOwner first;
  if (lvpm_http(s->io, link, nullptr, first.get(), msg, mn) != 0) {
    if (mn != 0) msg[0] = '\0';
    return nullptr;
  }
  if (!std::string_view(first->body, first->len).starts_with(kMagnetPrefix))
    return nullptr;
  TextPtr magnet(lvpm_strndup(first->body, std::strcspn(first->body, "\r\n")));
  if (!magnet) *rc = lvpm_oom(msg, mn);
  return magnet;
}

int create_transfer(lvpm_sess *s, const char *link, Added *added, char *msg,
                    std::size_t mn) {
  if (lvpm_link_is_magnet(link) != 0)
    return create_from_src(s, link, added, msg, mn);
  int rc = TROV_OK;
  if (TextPtr magnet = redirect_magnet(s, link, &rc, msg, mn))
    return create_from_src(s, magnet.get(), added, msg, mn);
  if (rc != TROV_OK) return rc;
  RespOwner fetched;
  if (lvpm_http(s->io, link, nullptr, fetched.get(), msg, mn) != 0)
    return TROV_E_NETWORK;
  if (fetched->len == 0 ||
      lvpm_sniff_torrent(reinterpret_cast<const unsigned char *>(fetched->body),
                         fetched->len) == 0) {
    lvpm_msgf(msg, mn, "%s", kNotATransfer);
    return TROV_E_PROTOCOL;
  }
  return create_from_torrent(s, link, {fetched->body, fetched->len}, added, msg,
                             mn);
}

// ---- 2. Instant links.

// Asks transfer/directdl for the link's files. A failed request only means
// nothing is instantly available, so its message is kept out of msg; but
// running out of memory says nothing about the content, and taking it as
// "not instant" would let KeepInstantOnly delete what was just added.
int instant_rows(lvpm_sess *s, const char *link, lvpm_links *rows, char *msg,
                 std::size_t mn) {
  char ignored[kMsgSize] = {};
  const Reply r = pz_post_form(s, "transfer/directdl", "src", link, ignored,
                               sizeof ignored);
  if (!r.ok())
    return r.fault == lvpm_fault::out_of_memory ? lvpm_oom(msg, mn) : TROV_OK;
  // A row lost to memory would change which file is chosen.
  if (lvpm_links_collect(r.root, rows) != 0) return lvpm_oom(msg, mn);
  return TROV_OK;
}

// ---- 3. The choice.

const char *after_slash(const char *name) {
  const char *slash = std::strrchr(name, '/');
  return slash != nullptr ? slash + 1 : name;
}

// A row whose link is no web URL is passed over as one without a link.
bool has_web_link(const lvpm_link &l) {
  return l.link != nullptr && is_web_url(l.link);
}

// For a season pack the asked episode, by its file's name; else the largest
// file with a link.
const lvpm_link *choose(const lvpm_links &ls, const lvpm_dlcfg &c) {
  const std::span<const lvpm_link> rows(ls.v, ls.n);
  if (c.full_season == 1 && c.episode > 0) {
    for (const lvpm_link &l : rows) {
      if (!has_web_link(l) || !has_text(l.name)) continue;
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
  for (const lvpm_link &l : rows) {
    if (has_web_link(l) && l.size > top) {
      top = l.size;
      best = &l;
    }
  }
  return best;
}

// ---- 4. The instant answer.

char *base_name(const char *path) {
  if (path == nullptr) return nullptr;
  const char *slash = std::strrchr(path, '/');
  const char *back = std::strrchr(path, '\\');
  const char *cut = slash > back ? slash : back;
  return lvpm_strdup(cut != nullptr ? cut + 1 : path);
}

int emit_instant(const lvpm_link &l, const Added &added, lvpm_buf *out) {
  TextPtr base(base_name(l.name));
  if (lvpm_buf_put(out, "{\"InstantURL\":") != 0 ||
      lvpm_buf_json_str(out, l.link) != 0 ||
      lvpm_buf_put(out, ",\"InstantName\":") != 0 ||
      lvpm_buf_json_str(out, base ? base.get() : "") != 0 ||
      lvpm_buf_addf(out, ",\"InstantSize\":%lld,\"Payload\":", l.size) != 0 ||
      lvpm_buf_adds(out, lvpm_buf_str_or(added.json.get(), "null")) != 0 ||
      lvpm_buf_put(out, "}") != 0)
    return -1;
  return 0;
}

// The rows live only here: they are released before a delete is sent.
int answer_instant(lvpm_sess *s, const lvpm_dlcfg &cfg, const Added &added,
                   lvpm_buf *out, bool *answered, char *msg, std::size_t mn) {
  LinksOwner rows;
  if (int rc = instant_rows(s, cfg.link, rows.get(), msg, mn); rc != 0)
    return rc;
  const lvpm_link *pick = choose(*rows, cfg);
  if (pick == nullptr) return TROV_OK;
  *answered = true;
  return emit_instant(*pick, added, out) != 0 ? lvpm_oom(msg, mn) : TROV_OK;
}

// ---- 5. Delete what is not instant.

int answer_added(lvpm_sess *s, const lvpm_dlcfg &cfg, const Added &added,
                 lvpm_buf *out, char *msg, std::size_t mn) {
  // Without an id the transfer was already in the account: not ours to drop.
  if (cfg.keep_instant_only == 1 && added.id) {
    if (int rc = lvpm_do_delete(s, added.id.get(), msg, mn); rc != 0) return rc;
  }
  if (lvpm_buf_adds(out, lvpm_buf_str_or(added.json.get(), "{}")) != 0)
    return lvpm_oom(msg, mn);
  return TROV_OK;
}

}  // namespace
