// glibc returns the whole free pages of every arena (not only the top of the main heap) to the
// system on malloc_trim. Other C libraries have no such call, and give nothing back here.
#include "launcher/platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palvorn::platform {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void configure_heap() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
  // A bound set by hand stays, and so does the trim bound (128 KiB): glibc raises neither.
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#endif
}

}  // namespace palvorn::platform
