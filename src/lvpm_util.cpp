// lvpm_util.cpp: the support library every other file builds on: the text
// buffer and its JSON and query writers, the message helper, per-thread texts,
// the settings document, credential redaction, the HTTP exchange and the
// torrent-content tests.
#include <pthread.h>

#include <array>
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

int lvpm_buf_add(lvpm_buf *b, const char *s, std::size_t n) {
  if (b == nullptr || (s == nullptr && n != 0)) return -1;
  if (reserve(b, n) != 0) return -1;
  if (n != 0) std::memcpy(b->p + b->n, s, n);
  b->n += n;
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

// The escape for c, or an empty view when c is copied as it is.
std::string_view json_escape(unsigned char c, char (&tmp)[7]) {
  switch (c) {
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: break;
  }
  if (c >= 0x20 && c != 0x7F) return {};
  tmp[0] = '\\';
  tmp[1] = 'u';
  tmp[2] = '0';
  tmp[3] = '0';
  tmp[4] = kHexLower[c >> 4];
  tmp[5] = kHexLower[c & 0x0F];
  tmp[6] = '\0';
  return {tmp, 6};
}

}  // namespace

int lvpm_buf_json_str(lvpm_buf *b, const char *s) {
  if (b == nullptr) return -1;
  if (s == nullptr) return lvpm_buf_add(b, "null", 4);
  if (lvpm_buf_add(b, "\"", 1) != 0) return -1;
  const char *run = s;
  char tmp[7];
  for (const char *q = s; *q != '\0'; ++q) {
    const std::string_view esc =
        json_escape(static_cast<unsigned char>(*q), tmp);
    if (esc.empty()) continue;
    if (lvpm_buf_add(b, run, static_cast<std::size_t>(q - run)) != 0 ||
        lvpm_buf_add(b, esc.data(), esc.size()) != 0)
      return -1;
    run = q + 1;
  }
  if (lvpm_buf_adds(b, run) != 0) return -1;
  return lvpm_buf_add(b, "\"", 1);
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

void lvpm_buf_free(lvpm_buf *b) {
  if (b == nullptr) return;
  std::free(b->p);
  *b = lvpm_buf{};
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
  if (r < 0) msg[0] = '\0';
}

// ---------------------------------------------------------------------------
// Per-thread texts. Plain pointers in initial-exec TLS live in the block that
// comes with the thread, so the first touch never allocates. A C++
// thread_local with a destructor would register itself through an allocation,
// so release goes through a pthread key destructor instead.

namespace {

constexpr std::size_t kSlotCount = static_cast<std::size_t>(lvpm_tls_slot::count);

__attribute__((tls_model("initial-exec"))) constinit thread_local char
    *t_slot[kSlotCount] = {};
// Whether this thread's key value is set, i.e. release is scheduled.
__attribute__((tls_model("initial-exec"))) constinit thread_local bool t_armed =
    false;

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ok = false;

// Runs at thread exit. glibc calls it again (up to
// PTHREAD_DESTRUCTOR_ITERATIONS times) when a later destructor stores a text
// and so re-arms the key.
void release_thread(void *) {
  t_armed = false;
  for (char *&p : t_slot) {
    std::free(p);
    p = nullptr;
  }
}

void make_key() { g_key_ok = pthread_key_create(&g_key, release_thread) == 0; }

void arm() {
  if (t_armed) return;
  pthread_once(&g_key_once, make_key);
  // Any non-null value schedules the destructor; it carries no data.
  static char marker;
  if (g_key_ok && pthread_setspecific(g_key, &marker) == 0) t_armed = true;
}

// A library unloaded while other threads still live must not leave them a
// destructor pointing into unmapped code; their texts are then lost.
__attribute__((destructor)) void drop_key() {
  if (g_key_ok) pthread_key_delete(g_key);
  g_key_ok = false;
}

}  // namespace

char *lvpm_tls_get(lvpm_tls_slot slot) {
  const auto i = static_cast<std::size_t>(slot);
  return i < kSlotCount ? t_slot[i] : nullptr;
}

void lvpm_tls_set(lvpm_tls_slot slot, char *p) {
  const auto i = static_cast<std::size_t>(slot);
  if (i >= kSlotCount) {
    std::free(p);
    return;
  }
  if (t_slot[i] != p) std::free(t_slot[i]);
  t_slot[i] = p;
  if (p != nullptr) arm();
}
