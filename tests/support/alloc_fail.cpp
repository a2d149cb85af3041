// alloc_fail.cpp: the allocation interposer behind alloc_fail.h.
//
// Built without sanitizer instrumentation: it runs before the sanitizer
// runtimes are ready and inside their allocation paths. The small arena
// answers only the allocations dlsym makes while the real functions are
// being looked up; free recognises its blocks and never hands them on.
// free is replaced only to strike blocks off the leak table: byte counts
// from the allocator's own books drift by a few bytes with the heap layout,
// while a table of blocks is exact.
#include "support/alloc_fail.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#define LVPM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Per-thread state in the executable's own static TLS block: touching it
// never allocates.
__thread long t_countdown = 0;  // allocations left before the first refusal
__thread bool t_armed = false;
__thread bool t_from_k = false;
__thread bool t_paused = false;
__thread bool t_refused = false;
__thread long t_seen = 0;
__thread bool t_resolving = false;

alignas(16) char g_arena[16384];
std::size_t g_arena_used = 0;

void *arena(std::size_t n) {
  n = (n + 15) & ~static_cast<std::size_t>(15);
  if (n > sizeof g_arena - g_arena_used) return nullptr;
  void *p = g_arena + g_arena_used;
  g_arena_used += n;
  return p;
}

using MallocFn = void *(*)(std::size_t);
using CallocFn = void *(*)(std::size_t, std::size_t);
using ReallocFn = void *(*)(void *, std::size_t);
using FreeFn = void (*)(void *);

MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;

bool in_arena(const void *p) {
  const char *c = static_cast<const char *>(p);
  return c >= g_arena && c < g_arena + sizeof g_arena;
}

// The leak table of the tracking thread: live blocks it allocated since
// track_begin(). Small and linear; a sweep's run holds a few dozen blocks.
constexpr int kTracked = 4096;
__thread bool t_tracking = false;
__thread bool t_overflow = false;
__thread int t_live = 0;
__thread void *t_blocks[kTracked];

void note(void *p) {
  if (!t_tracking || p == nullptr) return;
  if (t_live == kTracked) {
    t_overflow = true;
    return;
  }
  t_blocks[t_live++] = p;
}

void strike(void *p) {
  if (!t_tracking || p == nullptr) return;
  for (int i = t_live - 1; i >= 0; --i) {
    if (t_blocks[i] == p) {
      t_blocks[i] = t_blocks[--t_live];
      return;
    }
  }
}

template <typename Fn>
Fn resolve(Fn *slot, const char *name) {
  if (*slot != nullptr) return *slot;
  if (t_resolving) return nullptr;
  t_resolving = true;
  *slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  t_resolving = false;
  return *slot;
}

// One allocation of the calling thread: true when it is to be refused.
bool refuse() {
  if (!t_armed || t_paused) return false;
  ++t_seen;
  if (t_countdown > 1) {
    --t_countdown;
    return false;
  }
  if (t_countdown == 1) {
    t_countdown = t_from_k ? 1 : 0;
    t_refused = true;
    return true;
  }
  return false;
}

}  // namespace

LVPM_EXPORT void *malloc(std::size_t n) {
  MallocFn f = resolve(&g_malloc, "malloc");
  if (f == nullptr) return arena(n);
  if (refuse()) return nullptr;
  void *p = f(n);
  note(p);
  return p;
}

LVPM_EXPORT void *calloc(std::size_t k, std::size_t n) {
  CallocFn f = resolve(&g_calloc, "calloc");
  if (f == nullptr) {
    if (n != 0 && k > SIZE_MAX / n) return nullptr;
    void *p = arena(k * n);
    if (p != nullptr) std::memset(p, 0, k * n);
    return p;
  }
  if (refuse()) return nullptr;
  void *p = f(k, n);
  note(p);
  return p;
}

LVPM_EXPORT void *realloc(void *p, std::size_t n) {
  if (in_arena(p)) return nullptr;  // never happens: dlsym does not grow
  ReallocFn f = resolve(&g_realloc, "realloc");
  if (f == nullptr) return nullptr;
  if (refuse()) return nullptr;
  void *q = f(p, n);
  if (q != nullptr) {
    strike(p);
    note(q);
  }
  return q;
}

LVPM_EXPORT void free(void *p) {
  if (p == nullptr || in_arena(p)) return;
  FreeFn f = resolve(&g_free, "free");
  if (f == nullptr) return;  // only while free itself is being looked up
  strike(p);
  f(p);
}

LVPM_EXPORT char *strdup(const char *s) {
  const std::size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

LVPM_EXPORT char *strndup(const char *s, std::size_t n) {
  const std::size_t len = strnlen(s, n);
  char *p = static_cast<char *>(malloc(len + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

namespace lvpm_alloc {

void arm(long k, bool from_k) {
  t_seen = 0;
  t_refused = false;
  t_from_k = from_k;
  t_countdown = k;
  t_armed = true;
}

bool disarm() {
  t_armed = false;
  t_countdown = 0;
  return t_refused;
}

long seen() { return t_seen; }

bool interposed() {
  // A fresh block comes back through this file's malloc exactly when the
  // interposer is the one the program binds to.
  arm(1, false);
  void *p = std::malloc(16);
  const bool refused = disarm();
  std::free(p);
  return refused && p == nullptr;
}

Pause::Pause() : was_(t_paused) { t_paused = true; }
Pause::~Pause() { t_paused = was_; }

void track_begin() {
  t_live = 0;
  t_overflow = false;
  t_tracking = true;
}

long track_end() {
  t_tracking = false;
  return t_overflow ? -1 : t_live;
}

}  // namespace lvpm_alloc
