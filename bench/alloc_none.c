/* alloc_none.c: the accounting interface without an allocator of its own,
 * for builds whose sanitizer owns malloc. Every figure reads as absent. */
#include "alloc_count.h"

void bench_alloc_arm(void) {}

bench_alloc_stats bench_alloc_disarm(void) {
  bench_alloc_stats s = {0, 0, 0};
  return s;
}

int bench_alloc_active(void) { return 0; }
