// lvpm_internal.h: what the plug-in's source files share. Nothing here is
// exported; the exported surface is include/trov.h.
//
// Conventions, stated once:
//  - msg/mn: every fallible function takes a caller-owned text area and its
//    size. On failure it writes one line there, cut to mn - 1 bytes and always
//    NUL-terminated (lvpm_msgf). On success it leaves msg untouched unless its
//    contract says otherwise. mn may be 0, in which case nothing is written.
//  - Results: TROV_OK (0) or a negative TROV_E_* code. Only the buffer appends
//    and the HTTP exchanges return a bare -1 flag; callers turn it into
//    "out of memory" (lvpm_oom: TROV_E_PROTOCOL) or TROV_E_NETWORK. Running
//    out of memory is told apart by its kind (lvpm_fault), never by reading
//    the message back.
//  - Null: a "text or null" argument may be null; others must not be.
//  - Ownership: heap texts come from malloc/realloc and whoever receives one
//    frees it with free(). Records (lvpm_buf, lvpm_cfg, lvpm_resp, lvpm_dlcfg,
//    lvpm_links) start zeroed and have a release function that frees what
//    they hold, resets them and is safe on a record never filled. A record is
//    filled inside its Owned<> guard (below), which releases it at scope exit
//    or hands it on with release(); a function that fills a caller's record
//    leaves it zeroed when it fails.
//  - JSON input is read with yyjson, strictly (no reader flags); members are
//    looked up by exact name and the first occurrence wins.
//  - Threads: no function here keeps shared state except the scripted
//    transport (g_fl), the flat exports' transport selection (g_io_lock), the
//    write gate (atomic), the per-thread texts (lvpm_tls_*) and the random
//    source's test seam (g_random).
//  - No exception crosses into the C boundary: exported functions and handler
//    slots run their bodies through lvpm_guarded().
#ifndef LVPM_INTERNAL_H
#define LVPM_INTERNAL_H

#include <pthread.h>
#include <sys/types.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "lvpm_version.h"
#include "quarnel-io.h"
#include "trov.h"

#if !defined(YYJSON_VERSION_HEX) || YYJSON_VERSION_HEX < 0x000A00
#error "yyjson 0.10.0 or later is required"
#endif

#define LVPM_PRINTF(fmt_idx, first_arg) \
  __attribute__((format(printf, fmt_idx, first_arg)))

// ---------------------------------------------------------------------------
// Fixed sizes and texts shared between files.

inline constexpr std::size_t kMsgSize = 768;        // handler message buffer
inline constexpr std::size_t kRedactSize = 2048;    // lvpm_redact's buffer
inline constexpr std::size_t kMaxSettings = 1048576;
inline constexpr std::size_t kMaxLink = 3072;
inline constexpr std::string_view kRuntimeType = "Premiumize";
inline constexpr std::string_view kVersion = LVPM_VERSION_TEXT;
inline constexpr unsigned kCaps = 47;  // bits 0, 1, 2, 3 and 5
inline constexpr const char *kBaseUrl = "https://www.premiumize.me/api/";
inline constexpr const char *kFormType = "application/x-www-form-urlencoded";
inline constexpr const char *kMultipartType =
    "multipart/form-data; boundary=lvpmtorrent";
inline constexpr const char *kOutOfMemory = "out of memory";

// ---------------------------------------------------------------------------
// ASCII character classes, one definition each and no locale: bytes 0x80 and
// above belong to no class and fold to themselves.

constexpr bool lvpm_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool lvpm_is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool lvpm_is_alnum(char c) {
  return lvpm_is_digit(c) || lvpm_is_alpha(c);
}
constexpr bool lvpm_is_hex(char c) {
  return lvpm_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A character of a service id after its kind letter ("t" a transfer's folder,
// "f" a cloud item): ASCII letters, digits, '_' and '-'.
constexpr bool lvpm_is_id_char(char c) {
  return lvpm_is_alnum(c) || c == '_' || c == '-';
}
// The bytes a percent-encoder leaves as they are (RFC 3986 unreserved).
constexpr bool lvpm_is_unreserved(char c) {
  return lvpm_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
constexpr char lvpm_to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char lvpm_to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// True when the text s begins with pre, ASCII letters compared without
// regard to case and every other byte exactly. The scan stops at the first
// byte that differs, so it never reads past the NUL of s (pre holds none).
constexpr bool lvpm_ci_prefix(const char *s, std::string_view pre) {
  for (std::size_t i = 0; i < pre.size(); ++i)
    if (lvpm_to_lower(s[i]) != lvpm_to_lower(pre[i])) return false;
  return true;
}
static_assert(lvpm_ci_prefix("HTTPS://h/", "https://") &&
              lvpm_ci_prefix("apikey=1", "APIKEY=") && lvpm_ci_prefix("", ""));
// A shorter text ends at its NUL; only letters fold ('@' is not '`').
static_assert(!lvpm_ci_prefix("http:/", "http://") &&
              !lvpm_ci_prefix("@", "`") && !lvpm_ci_prefix("\xC3", "\xE3"));

// ---------------------------------------------------------------------------
// Growable text buffer (lvpm_util.cpp). Always NUL-terminated after the first
// successful append; capacities are 256 * 2^k; a failed add/adds/addf/put/
// repeat leaves the buffer as it was. A failed json_str/json_kind_id/query may
// leave part of its output; callers discard the buffer after any failed
// append. The fields belong to the functions of this section: other code
// reads the text through lvpm_buf_str/lvpm_buf_len and changes it only
// through the operations below.

struct lvpm_buf {
  char *p;          // the text, or null before the first append
  std::size_t n;    // its length, without the terminator
  std::size_t cap;  // the block's size
};

// The text, or null while nothing was appended.
inline const char *lvpm_buf_str(const lvpm_buf *b) { return b->p; }
// The text's length in bytes; also the offset the next append writes at.
inline std::size_t lvpm_buf_len(const lvpm_buf *b) { return b->n; }
// The text, or alt (not null) while the buffer is empty.
inline const char *lvpm_buf_str_or(const lvpm_buf *b, const char *alt) {
  return b->n != 0 ? b->p : alt;
}

// Appends s[0, n) (s may be null when n is 0); 0, or -1 when it cannot grow.
[[nodiscard]] int lvpm_buf_add(lvpm_buf *b, const char *s, std::size_t n);
// Appends the NUL-terminated s (not null).
[[nodiscard]] int lvpm_buf_adds(lvpm_buf *b, const char *s);
// Appends the printf-formatted text; an argument may point into b itself.
[[nodiscard]] int lvpm_buf_addf(lvpm_buf *b, const char *fmt, ...)
    LVPM_PRINTF(2, 3);
// Appends s as a quoted, escaped JSON string, or the bare word null.
[[nodiscard]] int lvpm_buf_json_str(lvpm_buf *b, const char *s);
// Appends ?key=value or &key=value (separator: '&' when the text holds '?').
[[nodiscard]] int lvpm_buf_query(lvpm_buf *b, const char *key, const char *val);
// Frees the block and resets b to empty; null and empty buffers are fine.
void lvpm_buf_free(lvpm_buf *b);
// Empties the text and keeps the block for what is written next.
void lvpm_buf_clear(lvpm_buf *b);
// Makes room for len more bytes (and the terminator) in one step, as an
// append of len bytes would; 0 or -1 with the buffer untouched.
[[nodiscard]] int lvpm_buf_reserve(lvpm_buf *b, std::size_t len);
// Gives an empty buffer the heap block p of size bytes (made by
// malloc/realloc) as its block: its text is emptied and its capacity is the
// largest 256 * 2^k within size. When the block is under 256 bytes or the
// buffer has a block already, p is freed instead.
void lvpm_buf_adopt(lvpm_buf *b, char *p, std::size_t size);

// Appends "<kind><id>" as one JSON string, id (not null) escaped as
// lvpm_buf_json_str does.
[[nodiscard]] int lvpm_buf_json_kind_id(lvpm_buf *b, char kind, const char *id);
// Takes the text out: returns the block (null when nothing was appended),
// whose size goes to *size, and leaves the buffer empty. The caller owns the
// block. A block the text fills under a quarter is first cut to the text.
char *lvpm_buf_take(lvpm_buf *b, std::size_t *size);

// Appends s. Listings append a dozen short pieces per row, so the common
// case, room in the block, is written here where the length is usually a
// constant; growth is left to lvpm_buf_add.
//
// This is the one piece of the buffer outside lvpm_util.cpp, and it leans on
// that file's rule for the block (a block, once made, has cap - n - 1 bytes
// free before the terminator). It stays here on purpose: out of line, every
// piece of every listing row would cost a call, which the listing benchmarks
// show. Keep its room test in step with reserve() in lvpm_util.cpp.
[[nodiscard]] inline int lvpm_buf_put(lvpm_buf *b, std::string_view s) {
  if (b->p != nullptr && s.size() < b->cap - b->n) {
    std::memcpy(b->p + b->n, s.data(), s.size());
    b->n += s.size();
    b->p[b->n] = '\0';
    return 0;
  }
  return lvpm_buf_add(b, s.data(), s.size());
}

// Appends the buffer's own bytes [from, to) once more (an entry repeats a
// JSON string under several keys); -1 when the range is not in the text.
[[nodiscard]] int lvpm_buf_repeat(lvpm_buf *b, std::size_t from,
                                  std::size_t to);

// A heap copy of s (of s[0, n) plus a NUL) that the caller frees; null when
// s is null or memory runs out.
char *lvpm_strdup(const char *s);
char *lvpm_strndup(const char *s, std::size_t n);

// One printf-formatted line into msg, cut to mn - 1 bytes (a cut drops what
// it left of the thread's KeyScope key); never allocates.
void lvpm_msgf(char *msg, std::size_t mn, const char *fmt, ...)
    LVPM_PRINTF(3, 4);

// Why a step failed, where a caller acts on the reason rather than only
// reporting it: running out of memory says nothing about the service's
// answer, so it must never be read as "nothing there".
enum class lvpm_fault : unsigned char { none, out_of_memory, other };

// The one writer of the "out of memory" message (kOutOfMemory) into msg;
// returns TROV_E_PROTOCOL, the code that outcome is reported with.
int lvpm_oom(char *msg, std::size_t mn);

// ---------------------------------------------------------------------------
// Settings document (lvpm_util.cpp).

struct lvpm_cfg {
  char *apikey;
  char *agent;
  char *id;
};

// The parsed settings: each field a trimmed heap text or null (the API key
// from "APIKey" or "ClientSecret", the agent from "CustomName" or "ClientId",
// the ID from "ID"). With creds nonzero an API key is required. TROV_OK, or
// TROV_E_CONFIG with msg written and c left zeroed.
int lvpm_cfg_parse(const char *settings_json, int creds, lvpm_cfg *c,
                   char *msg, std::size_t mn);
// Frees the fields and zeroes c (null is fine).
void lvpm_cfg_free(lvpm_cfg *c);

// ---------------------------------------------------------------------------
// Credential redaction (lvpm_util.cpp).

// Writes url (text or null) into out[0, n), cut and NUL-terminated, with the
// user information of its authority and every apikey value masked; url may
// be out itself.
void lvpm_redact_into(const char *url, char *out, std::size_t n);
// Overwrites every occurrence of key (4 bytes or longer) in s with '*'.
void lvpm_scrub(char *s, const char *key);

// The API key that the messages of the operation running on this thread may
// hold, for as long as the scope lives; scopes nest and the innermost one
// counts. A text that may hold the key and is cut to fit (lvpm_msgf,
// lvpm_body_line and lvpm_redact_into, when they cut) loses any leading part
// of the key, as typed or percent-encoded, that the cut left at its end: a key
// that straddled the cut is no longer whole, and no scrub of whole keys
// would find it. A text that was not cut keeps its end. A key of fewer than 4
// bytes is never scrubbed.
class KeyScope {
 public:
  // key: the key's bytes, which must outlive the scope (empty: none).
  explicit KeyScope(std::string_view key);
  ~KeyScope();
  KeyScope(const KeyScope &) = delete;
  KeyScope &operator=(const KeyScope &) = delete;

  // Stars every occurrence of the key in msg, as typed and as
  // percent-encoded (escape digits in either case). When the encoded form
  // could not be made, msg cannot be proved clean and becomes "out of
  // memory" instead.
  void scrub(char *msg, std::size_t mn) const;
  // s was cut to its first len bytes: drops the longest leading part of the
  // key, of 1 byte or more, that ends it. A text that would be left empty
  // is starred instead, so a failure still says something.
  void drop_at_cut(char *s, std::size_t len) const;

 private:
  std::string_view key_;     // empty: nothing to scrub
  char *enc_ = nullptr;      // the encoded form, when it differs from key_
  bool enc_lost_ = false;    // it differs, but could not be made
  const KeyScope *outer_;
};

// ---------------------------------------------------------------------------
// The system's random source (lvpm_util.cpp).

// Fills p[0, n) from getrandom, or from the random device where getrandom is
// missing or refused; 0, or -1 when neither answers.
int lvpm_random_fill(void *p, std::size_t n);

// Where lvpm_random_fill draws from. Tests replace it to take a source away;
// nothing else writes it.
struct lvpm_random_source {
  ssize_t (*getrandom)(void *buf, std::size_t n, unsigned flags);
  const char *device;
};
extern lvpm_random_source g_random;

// ---------------------------------------------------------------------------
// HTTP exchange over the host transport (lvpm_util.cpp).

struct lvpm_resp {
  long code;
  char *body;
  std::size_t len;
};

// GET (body_multipart null) or multipart POST through io (may be null). 0
// with *r holding a copy of the answer that the caller releases, or -1 with
// msg written (the URL redacted) and *r zeroed.
int lvpm_http(const quarnel_io *io, const char *url, const char *body_multipart,
              lvpm_resp *r, char *msg, std::size_t mn);
// As lvpm_http, a POST of body (null: "") as content_type (null: a form).
int lvpm_http_post(const quarnel_io *io, const char *url,
                   const char *content_type, const char *body, lvpm_resp *r,
                   char *msg, std::size_t mn);
// Frees the body and zeroes r (null is fine).
void lvpm_resp_free(lvpm_resp *r);
// A completed exchange as the transport handed it out: its status, and its
// text up to the first NUL, valid only while the reader runs.
struct lvpm_answer {
  long code;
  const char *body;
  std::size_t len;
};
using lvpm_reader = int (*)(void *arg, const lvpm_answer *a);
// As lvpm_http (GET when content_type is null) or lvpm_http_post, but the
// answer is not copied: read(arg, answer) runs on the transport's own text,
// which is handed back right after it. 0 with *rc set to read's result, or
// -1 with msg written when the exchange failed (read is not called).
int lvpm_http_read(const quarnel_io *io, const char *url,
                   const char *content_type, const char *body,
                   lvpm_reader read, void *arg, int *rc, char *msg,
                   std::size_t mn);
// The first line of body (text or null), leading blanks skipped, into
// out[0, n), cut and NUL-terminated.
void lvpm_body_line(const char *body, char *out, std::size_t n);
// The result code of an HTTP status: TROV_OK for 2xx, TROV_E_AUTH for 401 and
// 403, TROV_E_NOTFOUND, TROV_E_RATE, TROV_E_NETWORK for 5xx, else
// TROV_E_PROTOCOL.
int lvpm_map_status(long code);

// ---------------------------------------------------------------------------
// Torrent contents (lvpm_util.cpp).

// 1 when the bytes look like a torrent file (key search, no bencode parse).
int lvpm_sniff_torrent(const unsigned char *b, std::size_t n);
// 1 when b[0, n) is exactly one complete bencoded dictionary (nothing before
// or after it), else 0. When name is not null it receives the info
// dictionary's "name" byte string (empty view when there is none); the view
// points into b.
int lvpm_torrent_whole(const char *b, std::size_t n, std::string_view *name);

// ---------------------------------------------------------------------------
// Per-thread texts (lvpm_util.cpp). Each thread has one heap text (or null)
// per slot, stored in initial-exec thread-locals and released when the thread
// ends through a pthread key destructor, so neither the first touch nor the
// release needs an allocation that could abort the process. A registry of
// the threads that hold texts frees them all when the library is unloaded.

enum class lvpm_tls_slot : int {
  result = 0,  // t_result: last answer JSON
  error,       // t_error: last error text
  fake_ret,    // last text handed out by the scripted transport
  redact,      // buffer of lvpm_redact (kRedactSize bytes, made on first use)
  count
};

// The slot's text, or null.
char *lvpm_tls_get(lvpm_tls_slot slot);
// Frees the slot's old text and stores p (may be null).
void lvpm_tls_set(lvpm_tls_slot slot, char *p);
// The slot's text, which the caller now owns; the slot is left null.
char *lvpm_tls_take(lvpm_tls_slot slot);

// ---------------------------------------------------------------------------
// Result slots (lvpm_exports.cpp).

// Stores the outcome of one operation in the calling thread's slots: a copy
// of json (null: "") as the result, and a copy of err as the error when rc is
// not TROV_OK (else ""). A copy that cannot be made leaves its slot "".
void lvpm_publish(int rc, const char *err, const char *json);
// As lvpm_publish, but the result slot keeps json itself, a heap text the
// caller gives up (null reads as ""), instead of a copy. size is the size of
// json's block in bytes, 0 when unknown.
void lvpm_publish_take(int rc, const char *err, char *json,
                       std::size_t size = 0);
// The calling thread's last answer, taken out of its slot (which reads ""
// until the next publish), with the size of its block (0 when unknown); the
// caller owns the block. A new answer is written into it, so that its pages,
// which the kernel has already mapped, are used again rather than a fresh
// block faulted in page by page.
char *lvpm_result_reclaim(std::size_t *size);

// ---------------------------------------------------------------------------
// Transports.

// The transport the flat exports use now: the record lvpm_set_io copied, the
// scripted one, or the built-in default (lvpm_exports.cpp).
const quarnel_io *lvpm_io_current();
// The built-in default transport (lvpm_io_curl.cpp): none is built in, so
// always null.
const quarnel_io *lvpm_io_curl();
// The scripted transport, one static record (lvpm_io_fake.cpp).
const quarnel_io *lvpm_io_fake();

// ---------------------------------------------------------------------------
// API session and operations (lvpm_dialect.cpp).

// A session borrows the transport and the settings; it owns nothing.
struct lvpm_sess {
  const quarnel_io *io;
  const lvpm_cfg *cfg;
};

// Binds s to io and cfg, which must outlive it; always TROV_OK.
int lvpm_sess_open(lvpm_sess *s, const quarnel_io *io, const lvpm_cfg *cfg,
                   char *msg, std::size_t mn);
// Unbinds s.
void lvpm_sess_close(lvpm_sess *s);

// The operations. Each appends its answer JSON to out (empty at the call)
// and returns TROV_OK, or a code with msg written.
//
// account/info, then {"RuntimeType":"Premiumize","ID":...} with id (text or
// null), or a fresh random ID when id is empty.
int lvpm_do_validate(lvpm_sess *s, const char *id, lvpm_buf *out, char *msg,
                     std::size_t mn);
// The two fixed root folders, without a request; leaves msg alone.
int lvpm_do_list_root(lvpm_buf *out, char *msg, std::size_t mn);
// The listings of transfer/list, item/listall and folder/list (folder_id: a
// kind-letter id, text or null), one entry per usable row. Their answer is
// written into the block of this thread's last result (lvpm_result_reclaim).
int lvpm_do_list_transfers(lvpm_sess *s, lvpm_buf *out, char *msg,
                           std::size_t mn);
// The transfers listing with each entry's transfer id ("transfer") after
// its other members, for a host that looks up the folder of the transfer
// it just added.
int lvpm_do_list_transfer_ids(lvpm_sess *s, lvpm_buf *out, char *msg,
                              std::size_t mn);
// The transfers that have no folder yet (transfer/list), with their status,
// percentage and ETA.
int lvpm_do_list_unfinished(lvpm_sess *s, lvpm_buf *out, char *msg,
                             std::size_t mn);
int lvpm_do_list_files(lvpm_sess *s, lvpm_buf *out, char *msg, std::size_t mn);
int lvpm_do_list_folder(lvpm_sess *s, const char *folder_id, lvpm_buf *out,
                        char *msg, std::size_t mn);

// The listings above, by the rows they write.
enum class lvpm_listing : unsigned char {
  transfers,
  transfer_ids,
  unfinished,
  files,
  folder
};
// The text a listing's rows are read in at a time.
inline constexpr std::size_t kSliceBytes = std::size_t{1} << 20;
// The reader behind the listings: writes listing kind from its request's
// answer a (the status not yet judged) into out (empty), with the code and
// message of lvpm_parse_success when the answer is no success. With
// slice_bytes 0 the answer is read as one document. Otherwise its rows are
// read a slice of about slice_bytes at a time (lvpm_rows_read), which keeps
// no document of the whole answer; an answer whose rows cannot be placed,
// or that is no success, or whose text yyjson refuses, is read as one
// document after all, so listing, code and message are the same either way.
// Takes the block of this thread's last result for out (lvpm_result_reclaim)
// once the status is a success; after a failure out's text is to be
// discarded.
int lvpm_list_answer(lvpm_listing kind, const lvpm_answer *a,
                     std::size_t slice_bytes, lvpm_buf *out, char *msg,
                     std::size_t mn);
// {"url","name","size"}: link itself when it is an http(s) URL, else what
// item/details answers for item_id (texts or null, as lvpm_entry_link gave).
int lvpm_do_stream(lvpm_sess *s, const char *link, const char *item_id,
                   lvpm_buf *out, char *msg, std::size_t mn);
// Adds the configuration's link as a transfer and answers with its instant
// file or with what was added; refuses at once when writes_allowed is 0.
int lvpm_do_download(lvpm_sess *s, const char *config_json, int writes_allowed,
                     lvpm_buf *out, char *msg, std::size_t mn);
// transfer/delete of transfer_id (text or null); no answer text.
int lvpm_do_delete(lvpm_sess *s, const char *transfer_id, char *msg,
                   std::size_t mn);

// ---------------------------------------------------------------------------
// Download configuration and link tests (lvpm_dialect.cpp).

struct lvpm_dlcfg {
  char *link;
  int full_season;
  int season;
  int episode;
  int keep_instant_only;
};

// The download configuration (text or null): the link (a heap text, at most
// 3 KiB) and the season choice. TROV_OK, or TROV_E_CONFIG with msg written
// and c left zeroed.
int lvpm_dlcfg_parse(const char *config_json, lvpm_dlcfg *c, char *msg,
                     std::size_t mn);
// Frees the link and zeroes c.
void lvpm_dlcfg_free(lvpm_dlcfg *c);
// 1 when link (text or null) is a magnet with a 40-hex or 32-base32 btih.
int lvpm_link_is_magnet(const char *link);

// ---------------------------------------------------------------------------
// API answers (lvpm_wire.cpp).

// Reads an API envelope of len bytes. On "status":"success" returns TROV_OK
// with *doc (the caller frees it) and *root, its object; otherwise both are
// null and the code is classed from the service's "code" and "message"
// (TROV_E_PROTOCOL when nothing names a class), with msg written. fault (may
// be null) tells a reader out of memory apart from every other failure.
int lvpm_parse_envelope(const char *body, std::size_t len, yyjson_doc **doc,
                        yyjson_val **root, char *msg, std::size_t mn,
                        lvpm_fault *fault = nullptr);
// As lvpm_parse_envelope, with the failure message prefixed by "what: ".
int lvpm_parse_success(const char *body, std::size_t len, yyjson_doc **doc,
                       yyjson_val **root, const char *what, char *msg,
                       std::size_t mn, lvpm_fault *fault = nullptr);
// Reads a listing entry (text or null): on success exactly one of *link,
// *item_id is set to a heap text the caller frees; both null on failure.
int lvpm_entry_link(const char *entry_json, char **link, char **item_id,
                    char *msg, std::size_t mn);
// Reads a transfer/create answer: the id, name and type (ttype may be null)
// as heap texts and the whole answer re-serialised as added_json, all the
// caller's to free, also those set before a failure. TROV_OK, or
// TROV_E_PROTOCOL with msg written.
int lvpm_parse_transfer_create(const char *body, std::size_t len, char **tid,
                               char **tname, char **ttype, char **added_json,
                               char *msg, std::size_t mn);

// One instant file of a directdl answer; every text a heap text or null.
struct lvpm_link {
  char *name;
  char *link;
  long long size;
  char *id;
  char *type;
};

// A growable array of them, released as one record.
struct lvpm_links {
  lvpm_link *v;
  std::size_t n;
  std::size_t cap;
};

// Frees every row and the array, and zeroes ls (null is fine).
void lvpm_links_free(lvpm_links *ls);
// Appends the rows of a transfer/directdl answer's "content" array to ls,
// in order, stopping after the 4097th; 0, or -1 when memory runs out (ls
// then holds the rows collected so far).
int lvpm_links_collect(yyjson_val *root, lvpm_links *ls);
// 1 when a transfer/create answer is the service's refusal to add content the
// account already holds ("You already added this job."), else 0.
int lvpm_transfer_known(const char *body, std::size_t len);

// Strict parse (no reader flags) of len bytes of text; null when text is
// null or not JSON. When oom is not null it tells whether the reader failed
// for lack of memory rather than because of the text.
yyjson_doc *lvpm_json_read(const char *text, std::size_t len,
                           bool *oom = nullptr);

// A byte range [at, end) of a text.
struct lvpm_span {
  std::size_t at;
  std::size_t end;
};

// How lvpm_rows_read ended.
enum class lvpm_rows_end : unsigned char {
  read,       // every row was read
  unplaced,   // the rows could not be placed, or yyjson refused a slice
  no_memory,  // the reader ran out of memory
  stopped     // each asked to stop
};

// Reads the rows of a listing's answer text a slice at a time: the elements
// of the array that is the value of the top-level object's first member
// named key (its name as written, without escapes). Each slice holds whole
// elements, about slice_bytes (not 0) of text, and is copied out as an
// array into one block that yyjson reads there; each(arg, that array) then
// runs while the slice's document lives, and a nonzero result stops the
// reading. With read, *array is the member's array.
//
// What the reading cannot place for certain it leaves unplaced: no such
// member, one that is no array, a member name before it written with
// escapes, a slice yyjson refuses. Since yyjson reads each slice and the
// reading checks the brackets, commas and whitespace between them, a caller
// that also finds text without the array (*array replaced by []) to be JSON
// knows the whole text to be JSON with the same rows. each may have run on
// some slices before the reading ends otherwise than with read.
lvpm_rows_end lvpm_rows_read(std::string_view text, std::string_view key,
                             std::size_t slice_bytes,
                             int (*each)(void *arg, yyjson_val *rows),
                             void *arg, lvpm_span *array);
// Member readers over an object (obj may be null or another type): the text
// when the member is a JSON string; the text when it is a non-empty JSON
// string; the text when it is a non-empty JSON string without an escaped zero
// byte (ids and links: cut at the zero byte they would name something else);
// the value when it is a JSON integer from 0 to 2^63-1 or a negative one,
// else -1.
const char *lvpm_json_str(yyjson_val *obj, const char *key);
const char *lvpm_json_text(yyjson_val *obj, const char *key);
const char *lvpm_json_id(yyjson_val *obj, const char *key);
long long lvpm_json_size(yyjson_val *obj, const char *key);

// ---------------------------------------------------------------------------
// Season and episode recognition (lvpm_season.cpp). Pure: no allocation, no
// library calls, no locale. 1 with both slots written, or 0 untouched.

// The season and episode a file name (text or null) names.
int lvpm_season_episode(const char *filename, int *season, int *episode);

// ---------------------------------------------------------------------------
// RAII over the C records above.

// Owns one record from the moment it is filled: the destructor calls its
// release function, a move hands the record on, release() gives it to a new
// owner (a caller's out-parameter) and leaves the guard empty.
template <typename T, void (*Release)(T *)>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  Owned(Owned &&o) noexcept : v_(o.release()) {}
  Owned &operator=(Owned &&o) noexcept {
    if (this != &o) {
      Release(&v_);
      v_ = o.release();
    }
    return *this;
  }
  ~Owned() { Release(&v_); }
  T *get() { return &v_; }
  const T *get() const { return &v_; }
  T *operator->() { return &v_; }
  const T *operator->() const { return &v_; }
  T &operator*() { return v_; }
  const T &operator*() const { return v_; }
  [[nodiscard]] T release() {
    T v = v_;
    v_ = T{};
    return v;
  }
  // Releases what the guard holds now; it is empty afterwards.
  void reset() { Release(&v_); }

 private:
  T v_{};
};

using BufOwner = Owned<lvpm_buf, lvpm_buf_free>;
using CfgOwner = Owned<lvpm_cfg, lvpm_cfg_free>;
using RespOwner = Owned<lvpm_resp, lvpm_resp_free>;
using DlcfgOwner = Owned<lvpm_dlcfg, lvpm_dlcfg_free>;
using LinksOwner = Owned<lvpm_links, lvpm_links_free>;

// A parsed document, freed with yyjson_doc_free.
struct DocFree {
  void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
using DocPtr = std::unique_ptr<yyjson_doc, DocFree>;

// A heap text, freed with free().
struct FreeText {
  void operator()(void *p) const noexcept { std::free(p); }
};
using TextPtr = std::unique_ptr<char, FreeText>;

// Lets a function that fills a T ** out-parameter hand what it made straight
// to a unique_ptr (TextPtr, DocPtr), which owns it as soon as the call
// returns:
//   lvpm_entry_link(entry, OutPtr(link), OutPtr(item_id), msg, mn);
template <typename P>
class OutPtr {
 public:
  explicit OutPtr(P &dst) : dst_(dst) {}
  OutPtr(const OutPtr &) = delete;
  OutPtr &operator=(const OutPtr &) = delete;
  ~OutPtr() { dst_.reset(raw_); }
  operator typename P::pointer *() { return &raw_; }

 private:
  P &dst_;
  typename P::pointer raw_ = nullptr;
};

// The platform mutex, always statically initialised with
// PTHREAD_MUTEX_INITIALIZER, and its scope guard.
using lvpm_lock_t = pthread_mutex_t;

// Holds the mutex for its scope.
class LockGuard {
 public:
  explicit LockGuard(lvpm_lock_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~LockGuard() { pthread_mutex_unlock(m_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  lvpm_lock_t *m_;
};

// Runs body() and keeps exceptions inside: std::bad_alloc gives on_oom, any
// other exception TROV_E_PROTOCOL.
template <typename F>
int lvpm_guarded(int on_oom, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return on_oom;
  } catch (...) {
    return TROV_E_PROTOCOL;
  }
}

#endif  // LVPM_INTERNAL_H
