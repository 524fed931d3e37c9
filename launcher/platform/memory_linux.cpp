// glibc gives the whole free pages of its heaps back on malloc_trim; other C libraries have no
// such call, and give nothing back here.
#include <cstdlib>  // defines __GLIBC__ on glibc

#include "launcher/platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palvorn::platform {

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace palvorn::platform
