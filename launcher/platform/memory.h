// Gives the pages of freed memory back to the system.
#pragma once

namespace palvorn::platform {

// Gives the pages of freed memory back to the system, where the allocator can. Never fails.
void release_free_memory() noexcept;

}  // namespace palvorn::platform
