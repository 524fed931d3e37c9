// Gives the pages of freed memory back to the system. An allocator keeps the pages that a burst
// of work wrote for its own later use, so a process that once served a hundred connections at
// once stays as large as that burst made it, and each larger burst makes it larger; a
// long-running process calls this when a burst is over. Costs a walk over the allocator's free
// lists and a system call for each run of free pages, so it is for rare calls. Never fails.
#pragma once

namespace palvorn::platform {

void release_free_memory() noexcept;

}  // namespace palvorn::platform
