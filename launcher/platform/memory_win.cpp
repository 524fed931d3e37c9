// Windows: the process heap joins its free blocks and decommits the large free ones.
#include <windows.h>

#include "launcher/platform/memory.h"

namespace palvorn::platform {

void release_free_memory() noexcept { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace palvorn::platform
