// Gives the pages of freed memory back to the system. An allocator keeps the pages that a burst
// of work wrote for its own later use, so a process that once served a hundred connections at
// once stays as large as that burst made it, and each larger burst makes it larger; a
// long-running process calls this when a burst is over. Costs a walk over the allocator's free
// lists and a system call for each run of free pages, so it is for rare calls. Never fails.
#pragma once

namespace palvorn::platform {

void release_free_memory() noexcept;

// Makes every thread allocate from one heap, where glibc would give each thread that allocates
// while another does a heap of its own: the launcher's threads seldom allocate at once, and
// `release_free_memory` gives back the free end of the main heap alone, never of another heap.
// Elsewhere the allocator's heaps are shared already, and this does nothing. First in `main`,
// before any thread starts.
void use_one_heap() noexcept;

}  // namespace palvorn::platform
