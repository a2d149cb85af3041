/* alloc_count.h: heap accounting for one measured call (alloc_count.c). */
#ifndef LVPM_BENCH_ALLOC_COUNT_H
#define LVPM_BENCH_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bench_alloc_stats {
  long long peak;        /* highest rise of live bytes since arming */
  long long live;        /* rise of live bytes at disarming (0: no leak) */
  long long allocations; /* blocks allocated or grown while armed */
} bench_alloc_stats;

void bench_alloc_arm(void);
bench_alloc_stats bench_alloc_disarm(void);
/* 1 when the counting allocator is the one the process uses. */
int bench_alloc_active(void);

#ifdef __cplusplus
}
#endif

#endif /* LVPM_BENCH_ALLOC_COUNT_H */
