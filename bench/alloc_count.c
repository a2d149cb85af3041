/*
 * alloc_count.c: counts the heap bytes live during one measured call.
 *
 * The executable defines malloc, calloc, realloc, free and the aligned
 * allocators, so every allocation of the process comes here: the library's,
 * libstdc++'s and the ones inside libyyjson.so. They forward to glibc's
 * __libc_* entry points, which need no dlsym at start-up (and so no bootstrap
 * arena whose pointers could reach the real free). Sizes are the usable sizes
 * of the blocks, as the allocator really hands them out.
 *
 * Counting is off unless armed; while it is off each call costs one relaxed
 * load. The figures are process-wide, so arm it only around a call on one
 * thread with no other thread allocating.
 */
#include <malloc.h>
#include <stddef.h>
#include <string.h>

#include "alloc_count.h"

#define EXPORT __attribute__((visibility("default")))

extern void *__libc_malloc(size_t n);
extern void *__libc_calloc(size_t k, size_t n);
extern void *__libc_realloc(void *p, size_t n);
extern void *__libc_memalign(size_t align, size_t n);
extern void __libc_free(void *p);

static int g_armed;
static long long g_live;
static long long g_peak;
static long long g_calls;

static int armed(void) { return __atomic_load_n(&g_armed, __ATOMIC_RELAXED); }

static void note(long long delta) {
  long long live = __atomic_add_fetch(&g_live, delta, __ATOMIC_RELAXED);
  long long peak = __atomic_load_n(&g_peak, __ATOMIC_RELAXED);
  while (live > peak &&
         !__atomic_compare_exchange_n(&g_peak, &peak, live, 1, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  if (delta > 0) __atomic_add_fetch(&g_calls, 1, __ATOMIC_RELAXED);
}

static void *counted(void *p) {
  if (p != NULL && armed()) note((long long)malloc_usable_size(p));
  return p;
}

EXPORT void *malloc(size_t n) { return counted(__libc_malloc(n)); }

EXPORT void *calloc(size_t k, size_t n) { return counted(__libc_calloc(k, n)); }

EXPORT void *realloc(void *p, size_t n) {
  size_t old;
  void *q;
  if (!armed()) return __libc_realloc(p, n);
  old = p != NULL ? malloc_usable_size(p) : 0;
  q = __libc_realloc(p, n);
  /* realloc(p, 0) frees p and may return NULL. */
  if (q != NULL)
    note((long long)malloc_usable_size(q) - (long long)old);
  else if (n == 0 && p != NULL)
    note(-(long long)old);
  return q;
}

EXPORT void free(void *p) {
  if (p == NULL) return;
  /* Blocks from before arming are subtracted too: the figure is the change
   * in live bytes, which a call that frees an older text really lowers. */
  if (armed()) note(-(long long)malloc_usable_size(p));
  __libc_free(p);
}

EXPORT void *memalign(size_t align, size_t n) {
  return counted(__libc_memalign(align, n));
}

EXPORT void *aligned_alloc(size_t align, size_t n) {
  return counted(__libc_memalign(align, n));
}

EXPORT int posix_memalign(void **out, size_t align, size_t n) {
  void *p;
  if (align < sizeof(void *) || (align & (align - 1)) != 0) return 22; /* EINVAL */
  p = counted(__libc_memalign(align, n));
  if (p == NULL) return 12; /* ENOMEM */
  *out = p;
  return 0;
}

void bench_alloc_arm(void) {
  __atomic_store_n(&g_live, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_peak, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_calls, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&g_armed, 1, __ATOMIC_SEQ_CST);
}

bench_alloc_stats bench_alloc_disarm(void) {
  bench_alloc_stats s;
  __atomic_store_n(&g_armed, 0, __ATOMIC_SEQ_CST);
  s.peak = __atomic_load_n(&g_peak, __ATOMIC_RELAXED);
  s.live = __atomic_load_n(&g_live, __ATOMIC_RELAXED);
  s.allocations = __atomic_load_n(&g_calls, __ATOMIC_RELAXED);
  return s;
}

int bench_alloc_active(void) {
  /* The definitions above only count if the dynamic linker bound the
   * process's malloc to them; one armed allocation proves it. */
  bench_alloc_stats s;
  void *volatile p;
  bench_alloc_arm();
  p = malloc(1000);
  s = bench_alloc_disarm();
  free(p);
  return s.allocations == 1 && s.peak >= 1000;
}
