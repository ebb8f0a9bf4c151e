#include "sys/internal/memory.hpp"

#include <cstdlib>  // any C library header defines __GLIBC__ when that is the library
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace moltravine::sys {

void tune_allocator() {
#if defined(__GLIBC__)
  constexpr int kMiB = 1024 * 1024;
  // Setting either threshold also stops the allocator from moving them on its own.
  mallopt(M_TRIM_THRESHOLD, 256 * kMiB);
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);  // the largest value the allocator accepts
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace moltravine::sys
