// alloc_fail.h: allocation-failure injection for the executable that links
// alloc_fail.cpp. That file defines malloc, calloc, realloc, free, strdup and
// strndup, so every allocation of the process, yyjson's included, passes
// through it; only the thread that armed it is ever refused, so the test
// framework and other threads are never touched.
#ifndef LVPM_ALLOC_FAIL_H
#define LVPM_ALLOC_FAIL_H

#include <cstddef>

namespace lvpm_alloc {

// Counts allocations of the calling thread from now on and refuses the k-th
// (k >= 1); with from_k, every allocation from the k-th on.
void arm(long k, bool from_k);
// Stops counting; true when at least one allocation was refused.
bool disarm();
// Allocations the calling thread made since arm().
long seen();
// True when the interposer stands in front of the C library's allocator.
bool interposed();

// Allocations in its scope are neither counted nor refused: a transport
// written for a test is the host's code, not the library's.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause &) = delete;
  Pause &operator=(const Pause &) = delete;

 private:
  bool was_;
};

// Leak accounting by block: between track_begin() and track_end() every
// block the calling thread allocates is noted and every block it frees is
// struck off again. track_end() returns how many noted blocks are still
// live, or -1 when more blocks were live at once than the table holds.
void track_begin();
long track_end();

}  // namespace lvpm_alloc

#endif  // LVPM_ALLOC_FAIL_H
