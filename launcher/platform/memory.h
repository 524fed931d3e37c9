// The allocator, set up for a long run and asked to give back what it no longer uses.
#pragma once

namespace palvorn::platform {

// Gives the pages of freed memory back to the system. An allocator keeps the pages that a burst
// of work wrote for its own later use, so a process that once served a hundred connections at
// once stays as large as that burst made it, and each larger burst makes it larger; a
// long-running process calls this when a burst is over. Costs a walk over the allocator's free
// lists and a system call for each run of free pages, so it is for rare calls. Never fails.
void release_free_memory() noexcept;

// Sets the allocator up for a long run: first in `main`, before anything else, with main's
// `argv`. Where glibc's own allocator runs (not a sanitizer's), this
// - turns off the cache of freed blocks that glibc keeps for each thread (up to seven blocks of
//   each size). Each thread keeps there the blocks that its last burst of work freed (a scan,
//   a browser start, a burst of requests), spread over the heap, until it next asks for blocks
//   of those sizes; the blocks that stay meanwhile are placed around them, and the heap creeps
//   up a page at a time over a long run, where no release can take those pages back. glibc reads
//   this setting from GLIBC_TUNABLES when a program starts and at no other time, so the launcher
//   starts its own program again in the same process (same process ID, same arguments) with
//   the setting added, and then puts the player's GLIBC_TUNABLES back, so that the browser and
//   every other child get the environment the launcher was given. A player who set the cache's
//   size in GLIBC_TUNABLES keeps it; when the program cannot be started again, the run goes on
//   with the caches;
// - makes every thread allocate from one heap, where glibc would give each thread that
//   allocates while another does a heap of its own: the launcher's threads seldom allocate at
//   once, and `release_free_memory` gives back the free end of the main heap alone, never of
//   another heap;
// - gives each block of LARGE_BLOCK_BYTES or more pages of its own, given back when it is
//   freed. glibc would raise that bound to the size of each such block freed, so that the next
//   one (the HTTP client's receive buffer, at every page listing) is cut from the heap.
// Elsewhere the allocator needs none of it, and this does nothing.
void configure_heap(char** argv) noexcept;

// True where `configure_heap` sets the allocator up: glibc's own allocator.
bool heap_is_configurable() noexcept;

inline constexpr int LARGE_BLOCK_BYTES = 128 * 1024;

// The GLIBC_TUNABLES setting that turns the per-thread caches off, and the variable that
// carries the player's own GLIBC_TUNABLES across the second start ("=" and the value, or empty
// when it was not set). Neither reaches a child.
inline constexpr char NO_THREAD_CACHE_TUNABLE[] = "glibc.malloc.tcache_count=0";
inline constexpr char PLAYER_TUNABLES_VARIABLE[] = "PALVORN_PLAYER_GLIBC_TUNABLES";

}  // namespace palvorn::platform
