// lvpm_util.cpp: the support library every other file builds on: the text
// buffer and its JSON and query writers, the message helper, per-thread texts,
// the settings document, credential redaction, the HTTP exchange and the
// torrent-content tests.
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lvpm_internal.h"

namespace {

constexpr std::size_t kFirstCap = 256;
// Largest block the buffer may hold; beyond it size arithmetic is no longer
// safe to pass to the allocator.
constexpr std::size_t kMaxCap = static_cast<std::size_t>(PTRDIFF_MAX);
constexpr std::size_t kFormatArea = 512;

// s has just been cut to its first len bytes (s[len] is its NUL): this
// thread's innermost KeyScope, if any, drops what the cut left of its key.
// Defined with the redaction below; the cuts are all made in this file.
void cut_made(char *s, std::size_t len);

// Makes room for len more bytes plus the terminator. The only place that
// decides capacities: 256 * 2^k, never shrinking. On failure the buffer is
// untouched.
int reserve(lvpm_buf *b, std::size_t len) {
  if (len >= kMaxCap - b->n) return -1;
  const std::size_t need = b->n + len + 1;
  if (b->p != nullptr && need <= b->cap) return 0;
  std::size_t cap = b->cap != 0 ? b->cap : kFirstCap;
  while (cap < need) {
    if (cap > kMaxCap / 2) return -1;
    cap *= 2;
  }
  char *p = static_cast<char *>(std::realloc(b->p, cap));
  if (p == nullptr) return -1;
  b->p = p;
  b->cap = cap;
  return 0;
}

}  // namespace

int lvpm_buf_reserve(lvpm_buf *b, std::size_t len) {
  return b == nullptr ? -1 : reserve(b, len);
}

void lvpm_buf_adopt(lvpm_buf *b, char *p, std::size_t size) {
  // A block smaller than the first step is no use.
  if (b == nullptr || b->p != nullptr || p == nullptr || size < kFirstCap) {
    std::free(p);
    return;
  }
  // The capacity is rounded down to the buffer's own steps.
  std::size_t cap = kFirstCap;
  while (cap <= size / 2) cap *= 2;
  p[0] = '\0';
  *b = lvpm_buf{p, 0, cap};
}

int lvpm_buf_add(lvpm_buf *b, const char *s, std::size_t n) {
  if (b == nullptr || (s == nullptr && n != 0)) return -1;
  if (reserve(b, n) != 0) return -1;
  if (n != 0) std::memcpy(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

int lvpm_buf_repeat(lvpm_buf *b, std::size_t from, std::size_t to) {
  if (b == nullptr || from > to || to > b->n) return -1;
  const std::size_t len = to - from;
  // Offsets, not pointers, name the piece: they survive the block's move.
  if (reserve(b, len) != 0) return -1;
  std::memcpy(b->p + b->n, b->p + from, len);
  b->n += len;
  b->p[b->n] = '\0';
  return 0;
}

int lvpm_buf_adds(lvpm_buf *b, const char *s) {
  if (s == nullptr) return -1;
  return lvpm_buf_add(b, s, std::strlen(s));
}

int lvpm_buf_addf(lvpm_buf *b, const char *fmt, ...) {
  if (b == nullptr || fmt == nullptr) return -1;
  char area[kFormatArea];
  va_list ap;
  va_start(ap, fmt);
  const int len = std::vsnprintf(area, sizeof area, fmt, ap);
  va_end(ap);
  if (len < 0) return -1;
  const auto ulen = static_cast<std::size_t>(len);
  if (ulen < sizeof area) return lvpm_buf_add(b, area, ulen);
  // Formatted into a block of its own rather than into the buffer, so that an
  // argument pointing into the buffer is read before the buffer moves.
  TextPtr big(static_cast<char *>(std::malloc(ulen + 1)));
  if (!big) return -1;
  va_start(ap, fmt);
  const int again = std::vsnprintf(big.get(), ulen + 1, fmt, ap);
  va_end(ap);
  if (again != len) return -1;
  return lvpm_buf_add(b, big.get(), ulen);
}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Per byte: 0 when it is copied as it is, 1 for the terminating NUL, else the
// letter after the backslash ('u' for the \u00XX form). One lookup per byte
// keeps the scan of long names cheap: listings write every name through here.
constexpr std::array<char, 256> kJsonEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0x01; c < 0x20; ++c) t[c] = 'u';
  t[0x7F] = 'u';
  t[0x00] = 1;
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

int lvpm_buf_json_str(lvpm_buf *b, const char *s) {
  if (b == nullptr) return -1;
  if (s == nullptr) return lvpm_buf_add(b, "null", 4);
  // Each run of plain bytes goes out with what surrounds it (the opening
  // quote before the first run; after it the escape that ended it, or the
  // closing quote) in one reservation, so a name without escapes costs one.
  std::size_t lead = 1;
  const char *run = s;
  const char *q = s;
  for (;;) {
    while (kJsonEscape[static_cast<unsigned char>(*q)] == 0) ++q;
    const auto c = static_cast<unsigned char>(*q);
    const char e = kJsonEscape[c];
    const std::size_t tail = e == 1 ? 1 : e == 'u' ? 6 : 2;
    const auto len = static_cast<std::size_t>(q - run);
    if (reserve(b, lead + len + tail) != 0) return -1;
    char *w = b->p + b->n;
    if (lead != 0) *w++ = '"';
    std::memcpy(w, run, len);
    w += len;
    if (e == 1) {
      w[0] = '"';
      w[1] = '\0';
      b->n = static_cast<std::size_t>(w + 1 - b->p);
      return 0;
    }
    w[0] = '\\';
    w[1] = e;
    if (e == 'u') {
      w[2] = '0';
      w[3] = '0';
      w[4] = kHexLower[c >> 4];
      w[5] = kHexLower[c & 0x0F];
    }
    w += tail;
    *w = '\0';
    b->n = static_cast<std::size_t>(w - b->p);
    lead = 0;
    run = ++q;
  }
}

int lvpm_buf_query(lvpm_buf *b, const char *key, const char *val) {
  if (b == nullptr || key == nullptr) return -1;
  TextPtr enc(quarnel_percent_encode(val != nullptr ? val : ""));
  if (!enc) return -1;
  const bool has_query =
      b->n != 0 && std::memchr(b->p, '?', b->n) != nullptr;
  if (lvpm_buf_add(b, has_query ? "&" : "?", 1) != 0 ||
      lvpm_buf_adds(b, key) != 0 || lvpm_buf_add(b, "=", 1) != 0 ||
      lvpm_buf_adds(b, enc.get()) != 0)
    return -1;
  return 0;
}

int lvpm_buf_json_kind_id(lvpm_buf *b, char kind, const char *id) {
  // The id is escaped as a string of its own, whose opening quote is then
  // turned into the kind letter.
  if (lvpm_buf_put(b, "\"") != 0) return -1;
  const std::size_t at = b->n;
  if (lvpm_buf_json_str(b, id) != 0) return -1;
  b->p[at] = kind;
  return 0;
}

// The next listing on this thread is written into the taken block, so a
// block the text fills to a quarter or more is kept whole: the listing that
// follows, often of the same folder, then needs no resize, which would copy
// the block when it lies on the heap. A block mostly empty is cut to the
// text's length; the allocator shrinks a block in place, and a failed shrink
// keeps the larger block.
char *lvpm_buf_take(lvpm_buf *b, std::size_t *size) {
  char *p = b->p;
  *size = b->cap;
  if (p != nullptr && b->n + 1 < b->cap / 4) {
    if (auto *q = static_cast<char *>(std::realloc(p, b->n + 1))) {
      p = q;
      *size = b->n + 1;
    }
  }
  *b = lvpm_buf{};
  return p;
}

void lvpm_buf_free(lvpm_buf *b) {
  if (b == nullptr) return;
  std::free(b->p);
  *b = lvpm_buf{};
}

void lvpm_buf_clear(lvpm_buf *b) {
  if (b == nullptr || b->p == nullptr) return;
  b->n = 0;
  b->p[0] = '\0';
}

char *lvpm_strdup(const char *s) {
  if (s == nullptr) return nullptr;
  return lvpm_strndup(s, std::strlen(s));
}

char *lvpm_strndup(const char *s, std::size_t n) {
  if (s == nullptr || n == SIZE_MAX) return nullptr;
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  if (n != 0) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

void lvpm_msgf(char *msg, std::size_t mn, const char *fmt, ...) {
  if (msg == nullptr || mn == 0) return;
  va_list ap;
  va_start(ap, fmt);
  const int r = std::vsnprintf(msg, mn, fmt, ap);
  va_end(ap);
  if (r < 0)
    msg[0] = '\0';
  else if (static_cast<std::size_t>(r) >= mn)
    cut_made(msg, mn - 1);
}

int lvpm_oom(char *msg, std::size_t mn) {
  lvpm_msgf(msg, mn, "%s", kOutOfMemory);
  return TROV_E_PROTOCOL;
}

// ---------------------------------------------------------------------------
// Per-thread texts. Plain pointers in initial-exec TLS live in the block that
// comes with the thread, so the first touch never allocates. A C++
// thread_local with a destructor would register itself through an allocation,
// so release goes through a pthread key destructor instead.
//
// A host may unload the library while threads that used it live on; their
// texts (a last answer can be hundreds of MB) would then be lost. So every
// thread whose release is scheduled also links its block into a registry,
// and the unload frees what the registry holds.
//
// The library's destructor runs at process exit too, while the host's
// threads may still be inside an operation or reading a text it handed out;
// freeing their texts then would pull memory from under them. So the
// destructor has to tell exit from unload, which it cannot by itself. What
// tells them apart is the order glibc runs things in:
//  - exit() first runs the exit handlers, newest first, and only then the
//    loader's destructors of every object (the loader's own handler was
//    registered when the program started, before any of ours);
//  - dlclose() runs the object's destructors first and its __cxa_atexit
//    handlers after them (the C runtime's __cxa_finalize is the last entry
//    of its destructor list).
// A handler registered with this object's handle when the first thread
// arms its release therefore runs before the destructor at exit and after it
// at unload: the destructor frees only while that handler has not run. When
// the handler cannot be registered the destructor cannot tell, and leaves
// the texts alone, since at exit freeing is the unsafe choice.

namespace {

constexpr std::size_t kSlotCount = static_cast<std::size_t>(lvpm_tls_slot::count);

extern "C" {
// This object's handle, from the C runtime, and the registration of a
// handler that exit() runs, or dlclose() when it unloads this object.
extern void *__dso_handle;
int __cxa_atexit(void (*fn)(void *), void *arg, void *dso) noexcept;
}

// One thread's texts and its place in the registry. It lives in the thread's
// static TLS, which stays mapped as long as the thread runs.
struct ThreadTexts {
  char *slot[kSlotCount];
  ThreadTexts *prev;
  ThreadTexts *next;
  // Whether this thread's key value is set and the block is in the registry,
  // i.e. release is scheduled.
  bool armed;
};

__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadTexts
    t_texts = {};

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ok = false;
// Set by note_exit, which runs at exit before the destructor (or at unload
// after it), and set at once when note_exit cannot be registered.
std::atomic<bool> g_keep_texts{false};
lvpm_lock_t g_texts_lock = PTHREAD_MUTEX_INITIALIZER;
ThreadTexts *g_texts = nullptr;  // guarded by g_texts_lock

void free_texts(ThreadTexts *t) {
  for (char *&p : t->slot) {
    std::free(p);
    p = nullptr;
  }
}

void unlink_texts(ThreadTexts *t) {
  if (t->prev != nullptr) t->prev->next = t->next;
  if (t->next != nullptr) t->next->prev = t->prev;
  if (g_texts == t) g_texts = t->next;
  t->prev = nullptr;
  t->next = nullptr;
  t->armed = false;
}

// Runs at thread exit. glibc calls it again (up to
// PTHREAD_DESTRUCTOR_ITERATIONS times) when a later destructor stores a text
// and so re-arms the key.
void release_thread(void *) {
  ThreadTexts *t = &t_texts;
  {
    LockGuard lock(&g_texts_lock);
    // The unload may have freed and unlinked this block already.
    if (t->armed) unlink_texts(t);
  }
  free_texts(t);
}

void note_exit(void *) { g_keep_texts.store(true); }

void make_key() {
  g_key_ok = pthread_key_create(&g_key, release_thread) == 0;
  // Registered only now, once the program runs (a thread is storing its
  // first text): registered from a constructor of a library loaded with the
  // program, it would come before the loader's handler and run after the
  // destructor at exit.
  if (__cxa_atexit(note_exit, nullptr, &__dso_handle) != 0)
    g_keep_texts.store(true);
}

void arm() {
  ThreadTexts *t = &t_texts;
  if (t->armed) return;
  pthread_once(&g_key_once, make_key);
  // Any non-null value schedules the destructor; it carries no data.
  static char marker;
  if (!g_key_ok || pthread_setspecific(g_key, &marker) != 0) return;
  LockGuard lock(&g_texts_lock);
  t->prev = nullptr;
  t->next = g_texts;
  if (g_texts != nullptr) g_texts->prev = t;
  g_texts = t;
  t->armed = true;
}

// Runs when the library is unloaded, and at process exit, where it leaves
// everything to the end of the process (see above). At unload, threads that
// live on must not be left a destructor pointing into unmapped code, so the
// key goes first; then every registered block is freed. A thread that ends
// later runs no code of this library, and its block, zeroed or not, is never
// read.
__attribute__((destructor)) void drop_texts() {
  if (g_keep_texts.load()) return;
  if (g_key_ok) pthread_key_delete(g_key);
  g_key_ok = false;
  LockGuard lock(&g_texts_lock);
  while (g_texts != nullptr) {
    ThreadTexts *t = g_texts;
    unlink_texts(t);
    free_texts(t);
  }
}

}  // namespace

char *lvpm_tls_get(lvpm_tls_slot slot) {
  const auto i = static_cast<std::size_t>(slot);
  return i < kSlotCount ? t_texts.slot[i] : nullptr;
}

char *lvpm_tls_take(lvpm_tls_slot slot) {
  const auto i = static_cast<std::size_t>(slot);
  if (i >= kSlotCount) return nullptr;
  char *p = t_texts.slot[i];
  t_texts.slot[i] = nullptr;
  return p;
}

void lvpm_tls_set(lvpm_tls_slot slot, char *p) {
  const auto i = static_cast<std::size_t>(slot);
  if (i >= kSlotCount) {
    std::free(p);
    return;
  }
  char *&cur = t_texts.slot[i];
  if (cur != p) std::free(cur);
  cur = p;
  if (p != nullptr) arm();
}

// ---------------------------------------------------------------------------
// Settings document.

namespace {

constexpr std::size_t kScratch = 256;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// key's value as text, or null. Integer text lives in tmp until the next call.
const char *sval(yyjson_val *root, const char *key, char *tmp, std::size_t tn) {
  yyjson_val *v = yyjson_obj_get(root, key);
  if (yyjson_is_str(v)) return yyjson_get_str(v);
  if (yyjson_is_true(v)) return "true";
  if (yyjson_is_false(v)) return "false";
  // A value above the signed range is held unsigned and keeps its own digits.
  if (yyjson_is_uint(v)) {
    std::snprintf(tmp, tn, "%llu",
                  static_cast<unsigned long long>(yyjson_get_uint(v)));
    return tmp;
  }
  if (yyjson_is_sint(v)) {
    std::snprintf(tmp, tn, "%lld", static_cast<long long>(yyjson_get_sint(v)));
    return tmp;
  }
  return nullptr;
}

std::string_view trimmed(const char *s) {
  if (s == nullptr) return {};
  std::string_view v(s);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// The first of the two members that yields a non-empty trimmed text, as a
// view into the document or into tmp.
std::string_view first_view(yyjson_val *root, const char *key,
                            const char *fallback, char *tmp, std::size_t tn) {
  std::string_view v = trimmed(sval(root, key, tmp, tn));
  if (v.empty() && fallback != nullptr) v = trimmed(sval(root, fallback, tmp, tn));
  return v;
}

// A heap copy of first_view's text, or null when it is empty.
char *first_text(yyjson_val *root, const char *key, const char *fallback) {
  char tmp[kScratch];
  const std::string_view v = first_view(root, key, fallback, tmp, sizeof tmp);
  return v.empty() ? nullptr : lvpm_strndup(v.data(), v.size());
}

}  // namespace

int lvpm_cfg_parse(const char *settings_json, int creds, lvpm_cfg *c,
                   char *msg, std::size_t mn) {
  *c = lvpm_cfg{};
  if (settings_json == nullptr) {
    lvpm_msgf(msg, mn, "settings are NULL");
    return TROV_E_CONFIG;
  }
  const std::size_t len = strnlen(settings_json, kMaxSettings + 1);
  if (len > kMaxSettings) {
    lvpm_msgf(msg, mn, "settings are larger than 1 MiB");
    return TROV_E_CONFIG;
  }
  DocPtr doc(yyjson_read_opts(const_cast<char *>(settings_json), len, 0,
                              nullptr, nullptr));
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_obj(root)) {
    lvpm_msgf(msg, mn, "settings are not a JSON object");
    return TROV_E_CONFIG;
  }
  char tmp[kScratch];
  const char *rt = sval(root, "RuntimeType", tmp, sizeof tmp);
  if (rt != nullptr && *rt != '\0' && kRuntimeType != rt) {
    // The key may have been typed into the wrong member; the message echoes
    // that member, so it goes out without the key as parsed. The key is only
    // looked at here, without a copy, so this needs no memory either.
    char key_tmp[kScratch];
    const KeyScope key(first_view(root, "APIKey", "ClientSecret", key_tmp,
                                  sizeof key_tmp));
    lvpm_msgf(msg, mn, "RuntimeType is \"%s\", this handler is \"Premiumize\"",
              rt);
    key.scrub(msg, mn);
    return TROV_E_CONFIG;
  }
  CfgOwner cfg;
  cfg->apikey = first_text(root, "APIKey", "ClientSecret");
  cfg->agent = first_text(root, "CustomName", "ClientId");
  cfg->id = first_text(root, "ID", nullptr);
  if (creds != 0 && cfg->apikey == nullptr) {
    lvpm_msgf(msg, mn, "APIKey is empty");
    return TROV_E_CONFIG;
  }
  *c = cfg.release();
  return TROV_OK;
}

void lvpm_cfg_free(lvpm_cfg *c) {
  if (c == nullptr) return;
  std::free(c->apikey);
  std::free(c->agent);
  std::free(c->id);
  *c = lvpm_cfg{};
}

// ---------------------------------------------------------------------------
// Credential redaction.

namespace {

constexpr std::string_view kKeyParam = "apikey=";
constexpr std::string_view kKeyMasked = "apikey=***";
constexpr std::size_t kMinScrub = 4;

bool is_scheme(std::string_view s) {
  if (s.empty() || !lvpm_is_alpha(s[0])) return false;
  for (char c : s)
    if (!lvpm_is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Where the scan starts: past the user information of an authority, with
// everything before it already appended to w.
std::size_t skip_userinfo(std::string_view u, lvpm_buf *w, bool *ok) {
  const std::size_t sep = u.find("://");
  if (sep == std::string_view::npos || !is_scheme(u.substr(0, sep))) return 0;
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(u.find_first_of("/?#", start), u.size());
  const std::size_t at = u.substr(start, end - start).rfind('@');
  *ok = lvpm_buf_add(w, u.data(), start) == 0;
  return at == std::string_view::npos ? start : start + at + 1;
}

// Builds the redacted text in w; stops at the first failed append, so w holds
// the text built so far, which never holds a key value.
void redact(const char *url, lvpm_buf *w) {
  const std::string_view u(url);
  bool ok = true;
  std::size_t i = skip_userinfo(u, w, &ok);
  while (ok && i < u.size()) {
    const std::size_t sep = std::min(u.find_first_of("?&", i), u.size());
    ok = lvpm_buf_add(w, u.data() + i, sep - i) == 0;
    i = sep;
    if (!ok || i == u.size()) break;
    ok = lvpm_buf_add(w, u.data() + i, 1) == 0;
    ++i;
    if (ok && lvpm_ci_prefix(url + i, kKeyParam)) {
      ok = lvpm_buf_add(w, kKeyMasked.data(), kKeyMasked.size()) == 0;
      i = std::min(u.find_first_of("&#", i), u.size());
    }
  }
}

void mask(char *s, std::string_view sec) {
  const std::string_view text(s);
  for (std::size_t hit = text.find(sec); hit != std::string_view::npos;
       hit = text.find(sec, hit + sec.size()))
    std::memset(s + hit, '*', sec.size());
}

// True when percent-encoding changes s, i.e. s holds a byte outside the
// unreserved set.
bool needs_encoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return !lvpm_is_unreserved(c); });
}

// How many of the first bytes of the encoded key p repeats (stopping at the
// end of p or after n), reading the digits of its escapes in either case: a
// proxy or service that quotes the request URL may have normalised them to
// lower case (%2b for %2B).
std::size_t enc_match(const char *p, const char *enc, std::size_t n) {
  std::size_t i = 0;
  for (; i < n && p[i] != '\0'; ++i) {
    // Every '%' of the encoder's output opens an escape of two digits.
    const bool digit =
        (i >= 1 && enc[i - 1] == '%') || (i >= 2 && enc[i - 2] == '%');
    // The encoder writes its digits in upper case.
    if (digit ? lvpm_to_upper(p[i]) != enc[i] : p[i] != enc[i]) break;
  }
  return i;
}

// Stars every occurrence of the encoded key.
void scrub_encoded(char *msg, const char *enc) {
  const std::size_t n = std::strlen(enc);
  for (char *p = msg; *p != '\0'; ++p) {
    if (enc_match(p, enc, n) == n) {
      std::memset(p, '*', n);
      p += n - 1;
    }
  }
}

// The innermost KeyScope of this thread, or null. A plain pointer in
// initial-exec TLS, so setting it never allocates.
__attribute__((tls_model("initial-exec"))) constinit thread_local const
    KeyScope *t_key = nullptr;

}  // namespace

KeyScope::KeyScope(std::string_view key) : outer_(t_key) {
  t_key = this;
  if (key.size() < kMinScrub) return;
  key_ = key;
  if (!needs_encoding(key)) return;
  const TextPtr copy(lvpm_strndup(key.data(), key.size()));
  enc_ = copy ? quarnel_percent_encode(copy.get()) : nullptr;
  enc_lost_ = enc_ == nullptr;
}

KeyScope::~KeyScope() {
  t_key = outer_;
  std::free(enc_);
}

void KeyScope::scrub(char *msg, std::size_t mn) const {
  if (key_.empty()) return;
  mask(msg, key_);
  if (enc_lost_)
    (void)lvpm_oom(msg, mn);
  else if (enc_ != nullptr)
    scrub_encoded(msg, enc_);
}

void KeyScope::drop_at_cut(char *s, std::size_t len) const {
  if (key_.empty()) return;
  const std::size_t en = enc_ != nullptr ? std::strlen(enc_) : 0;
  for (std::size_t l = std::min(len, std::max(key_.size(), en)); l >= 1; --l) {
    const char *tail = s + len - l;
    const bool typed = l <= key_.size() && std::memcmp(tail, key_.data(), l) == 0;
    if (!typed && !(l <= en && enc_match(tail, enc_, l) == l)) continue;
    if (l == len)
      std::memset(s, '*', len);
    else
      s[len - l] = '\0';
    return;
  }
}

namespace {

void cut_made(char *s, std::size_t len) {
  if (t_key != nullptr) t_key->drop_at_cut(s, len);
}

}  // namespace

void lvpm_redact_into(const char *url, char *out, std::size_t n) {
  if (out == nullptr || n == 0) return;
  // The URL is read whole before out is written: it may be out itself.
  BufOwner w;
  if (url != nullptr) redact(url, w.get());
  if (const char *text = lvpm_buf_str(w.get())) {
    std::snprintf(out, n, "%s", text);
    if (lvpm_buf_len(w.get()) >= n) cut_made(out, n - 1);
  } else {
    out[0] = '\0';
  }
}

void lvpm_scrub(char *s, const char *key) {
  if (s == nullptr || key == nullptr) return;
  const std::string_view sec(key);
  if (sec.size() < kMinScrub) return;
  mask(s, sec);
}

// ---------------------------------------------------------------------------
// Random source.

lvpm_random_source g_random = {::getrandom, "/dev/urandom"};

namespace {

int from_device(unsigned char *p, std::size_t n) {
  if (g_random.device == nullptr) return -1;
  int fd;
  do {
    fd = ::open(g_random.device, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got == n ? 0 : -1;
}

}  // namespace

int lvpm_random_fill(void *p, std::size_t n) {
  auto *b = static_cast<unsigned char *>(p);
  std::size_t got = 0;
  while (got < n && g_random.getrandom != nullptr) {
    const ssize_t r = g_random.getrandom(b + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Missing from the kernel or refused by a sandbox: the device may answer.
    return from_device(b, n);
  }
  return got == n ? 0 : from_device(b, n);
}

// ---------------------------------------------------------------------------
// HTTP exchange.

namespace {

constexpr std::size_t kUrlArea = 512;
constexpr std::size_t kLineArea = 200;

void give_back(const quarnel_io *io, char *p) {
  if (p == nullptr) return;
  if (io->free_buf != nullptr)
    io->free_buf(io->ctx, p);
  else
    std::free(p);
}

// The failure line. The error text often repeats the request URL, so its
// line goes through the same redaction as the URL itself.
void fail_msg(const char *method, const char *url, const char *err, char *msg,
              std::size_t mn) {
  char red_url[kUrlArea];
  char line[kLineArea];
  char red_line[kLineArea];
  lvpm_redact_into(url, red_url, sizeof red_url);
  lvpm_body_line(err != nullptr ? err : "transport failure", line, sizeof line);
  lvpm_redact_into(line, red_line, sizeof red_line);
  lvpm_msgf(msg, mn, "%s %s: %s", method, red_url, red_line);
}

// Hands the transport's text back however the reader leaves.
struct GiveBack {
  const quarnel_io *io;
  char *p;
  ~GiveBack() { give_back(io, p); }
};

// The reader of exchange(): with read set, the transport's text is lent to
// it in place; without, r receives the plug-in's own copy.
struct Lend {
  lvpm_reader read;
  void *arg;
  int *rc;
};

// One call of the transport and the handing back of what it returned. A null
// ctype means GET.
int exchange(const quarnel_io *io, const char *url, const char *method,
             const char *body, const char *ctype, lvpm_resp *r, char *msg,
             std::size_t mn, const Lend &lend = {}) {
  static_assert(QUARNEL_URL_MAX == 8192, "the message below names the limit");
  if (strnlen(url, QUARNEL_URL_MAX + 1) > QUARNEL_URL_MAX) {
    lvpm_msgf(msg, mn, "request URL longer than 8 KiB");
    return -1;
  }
  char *out_body = nullptr;
  char *out_err = nullptr;
  long code = 0;
  const int rc =
      ctype == nullptr
          ? io->http_get(io->ctx, url, &out_body, &code, &out_err)
          : io->http_post(io->ctx, url, body, ctype, &out_body, &code, &out_err);
  if (rc != 0 || out_body == nullptr) {
    give_back(io, out_body);
    fail_msg(method, url, out_err, msg, mn);
    give_back(io, out_err);
    return -1;
  }
  give_back(io, out_err);
  const std::size_t len = std::strlen(out_body);
  if (lend.read != nullptr) {
    const GiveBack back{io, out_body};
    const lvpm_answer a{code, out_body, len};
    *lend.rc = lend.read(lend.arg, &a);
    return 0;
  }
  char *copy = lvpm_strndup(out_body, len);
  give_back(io, out_body);
  if (copy == nullptr) {
    (void)lvpm_oom(msg, mn);
    return -1;
  }
  r->body = copy;
  r->len = len;
  r->code = code;
  return 0;
}

}  // namespace

int lvpm_http(const quarnel_io *io, const char *url, const char *body_multipart,
              lvpm_resp *r, char *msg, std::size_t mn) {
  *r = lvpm_resp{};
  if (io == nullptr || io->http_get == nullptr || io->http_post == nullptr) {
    lvpm_msgf(msg, mn, "no transport");
    return -1;
  }
  if (body_multipart != nullptr)
    return exchange(io, url, "POST", body_multipart, kMultipartType, r, msg,
                    mn);
  return exchange(io, url, "GET", nullptr, nullptr, r, msg, mn);
}

int lvpm_http_post(const quarnel_io *io, const char *url,
                   const char *content_type, const char *body, lvpm_resp *r,
                   char *msg, std::size_t mn) {
  *r = lvpm_resp{};
  if (io == nullptr || io->http_post == nullptr) {
    lvpm_msgf(msg, mn, "no transport");
    return -1;
  }
  return exchange(io, url, "POST", body != nullptr ? body : "",
                  content_type != nullptr ? content_type : kFormType, r, msg,
                  mn);
}

int lvpm_http_read(const quarnel_io *io, const char *url,
                   const char *content_type, const char *body,
                   lvpm_reader read, void *arg, int *rc, char *msg,
                   std::size_t mn) {
  lvpm_resp unused{};
  const Lend lend{read, arg, rc};
  if (content_type == nullptr) {
    if (io == nullptr || io->http_get == nullptr || io->http_post == nullptr) {
      lvpm_msgf(msg, mn, "no transport");
      return -1;
    }
    return exchange(io, url, "GET", nullptr, nullptr, &unused, msg, mn, lend);
  }
  if (io == nullptr || io->http_post == nullptr) {
    lvpm_msgf(msg, mn, "no transport");
    return -1;
  }
  return exchange(io, url, "POST", body != nullptr ? body : "", content_type,
                  &unused, msg, mn, lend);
}

void lvpm_resp_free(lvpm_resp *r) {
  if (r == nullptr) return;
  std::free(r->body);
  *r = lvpm_resp{};
}

void lvpm_body_line(const char *body, char *out, std::size_t n) {
  if (out == nullptr || n == 0) return;
  out[0] = '\0';
  if (body == nullptr) return;
  while (is_space(*body)) ++body;
  std::size_t k = 0;
  while (k + 1 < n && body[k] != '\0' && body[k] != '\r' && body[k] != '\n') {
    out[k] = body[k];
    ++k;
  }
  out[k] = '\0';
  if (body[k] != '\0' && body[k] != '\r' && body[k] != '\n')
    cut_made(out, k);
}

int lvpm_map_status(long code) {
  if (code >= 200 && code <= 299) return TROV_OK;
  if (code == 401 || code == 403) return TROV_E_AUTH;
  if (code == 404) return TROV_E_NOTFOUND;
  if (code == 429) return TROV_E_RATE;
  if (code >= 500 && code <= 599) return TROV_E_NETWORK;
  return TROV_E_PROTOCOL;
}

// ---------------------------------------------------------------------------
// Torrent contents.

namespace {

constexpr std::size_t kMinTorrent = 16;

bool at(const unsigned char *b, std::size_t n, std::size_t i,
        std::string_view word) {
  return i + word.size() <= n && std::memcmp(b + i, word.data(), word.size()) == 0;
}

}  // namespace

int lvpm_sniff_torrent(const unsigned char *b, std::size_t n) {
  if (b == nullptr || n < kMinTorrent || b[0] != 'd') return 0;
  bool info = false, announce = false, length = false, path = false;
  const auto done = [&] { return info && (announce || (length && path)); };
  for (std::size_t i = 0; i + 6 <= n; ++i) {
    if (done()) return 1;
    if (b[i] == '8' && at(b, n, i, "8:announce")) announce = true;
    if (b[i] == '6' && at(b, n, i, "6:length")) length = true;
    if (at(b, n, i, "4:info"))
      info = true;
    else if (at(b, n, i, "4:path"))
      path = true;
  }
  return done() ? 1 : 0;
}

namespace {

// Deep enough for any real torrent, shallow enough for the stack.
constexpr int kMaxDepth = 64;

// A strict bencode walker over b[0, n); it never reads past the end.
struct Bencode {
  std::string_view s;
  std::size_t i = 0;

  bool more() const { return i < s.size(); }
  char peek() const { return s[i]; }

  bool digits(std::size_t *v) {
    const std::size_t from = i;
    std::size_t x = 0;
    while (more() && lvpm_is_digit(peek())) {
      const auto d = static_cast<std::size_t>(peek() - '0');
      if (x > (SIZE_MAX - d) / 10) return false;
      x = x * 10 + d;
      ++i;
    }
    *v = x;
    return i != from;
  }

  bool bytes(std::string_view *out) {
    std::size_t len = 0;
    if (!digits(&len) || !more() || peek() != ':') return false;
    ++i;
    if (len > s.size() - i) return false;
    *out = s.substr(i, len);
    i += len;
    return true;
  }

  bool integer() {
    ++i;  // 'i'
    if (more() && peek() == '-') ++i;
    const std::size_t from = i;
    while (more() && lvpm_is_digit(peek())) ++i;
    if (i == from || !more() || peek() != 'e') return false;
    ++i;
    return true;
  }

  bool value(int depth) {
    if (!more()) return false;
    const char c = peek();
    if (c == 'i') return integer();
    if (lvpm_is_digit(c)) {
      std::string_view ignored;
      return bytes(&ignored);
    }
    if (c != 'l' && c != 'd') return false;
    if (depth >= kMaxDepth) return false;
    ++i;
    while (more() && peek() != 'e') {
      std::string_view key;
      if (c == 'd' && !bytes(&key)) return false;
      if (!value(depth + 1)) return false;
    }
    if (!more()) return false;
    ++i;  // 'e'
    return true;
  }
};

// The value of key in an already checked dictionary, or an empty view.
std::string_view dict_get(std::string_view dict, std::string_view key) {
  if (dict.empty() || dict[0] != 'd') return {};
  Bencode r{dict, 1};
  while (r.more() && r.peek() != 'e') {
    std::string_view k;
    if (!r.bytes(&k)) return {};
    const std::size_t from = r.i;
    if (!r.value(1)) return {};
    if (k == key) return dict.substr(from, r.i - from);
  }
  return {};
}

std::string_view bytes_of(std::string_view v) {
  Bencode r{v, 0};
  std::string_view out;
  return r.bytes(&out) ? out : std::string_view{};
}

}  // namespace

int lvpm_torrent_whole(const char *b, std::size_t n, std::string_view *name) {
  if (name != nullptr) *name = {};
  if (b == nullptr || n == 0 || b[0] != 'd') return 0;
  Bencode r{std::string_view(b, n), 0};
  if (!r.value(0) || r.i != n) return 0;
  if (name != nullptr)
    *name = bytes_of(dict_get(dict_get(r.s, "info"), "name"));
  return 1;
}
