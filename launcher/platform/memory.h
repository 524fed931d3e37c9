// Gives the pages of freed memory back to the system. An allocator keeps the pages that a burst
// of work wrote for its own later use, so a process that once served a hundred connections at
// once stays as large as that burst made it, and each larger burst makes it larger; a
// long-running process calls this when a burst is over. Costs a walk over the allocator's free
// lists and a system call for each run of free pages, so it is for rare calls. Never fails.
#pragma once

namespace palvorn::platform {

void release_free_memory() noexcept;

// Sets the allocator up for a long run, first in `main`, before any thread starts. Elsewhere
// the allocator needs neither, and this does nothing. With glibc:
// - every thread allocates from one heap, where glibc would give each thread that allocates
//   while another does a heap of its own: the launcher's threads seldom allocate at once, and
//   `release_free_memory` gives back the free end of the main heap alone, never of another heap;
// - a block of LARGE_BLOCK_BYTES or more always has pages of its own, given back when it is
//   freed. glibc would raise that bound to the size of each such block freed, so that the next
//   block of that size (the HTTP client's receive buffer, at every page listing) is cut from the
//   heap, and the small blocks that are kept meanwhile land in the space it leaves: the heap
//   then creeps up a page at a time, and no release can take those pages back.
void configure_heap() noexcept;

inline constexpr int LARGE_BLOCK_BYTES = 128 * 1024;

}  // namespace palvorn::platform
