// macOS: every malloc zone gives back what it can (no goal: as much as it can).
#include <malloc/malloc.h>

#include "launcher/platform/memory.h"

namespace palvorn::platform {

void release_free_memory() noexcept { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace palvorn::platform
