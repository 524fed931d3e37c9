// glibc returns the whole free pages of every arena (not only the top of the main heap) to the
// system on malloc_trim. Other C libraries have no such call, and give nothing back here.
#include "launcher/platform/memory.h"

#include <unistd.h>

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PALVORN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PALVORN_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(__GLIBC__) && !defined(PALVORN_SANITIZER_ALLOCATOR)
#define PALVORN_GLIBC_HEAP 1
#endif

namespace palvorn::platform {

#if defined(PALVORN_GLIBC_HEAP)
namespace {

constexpr char TUNABLES[] = "GLIBC_TUNABLES";
constexpr char THREAD_CACHE_COUNT[] = "glibc.malloc.tcache_count=";

// Puts the player's GLIBC_TUNABLES back, as `saved` (PLAYER_TUNABLES_VARIABLE's value) says.
void restore_player_tunables(const char* saved) {
  if (saved[0] == '=') {
    ::setenv(TUNABLES, saved + 1, 1);
  } else {
    ::unsetenv(TUNABLES);
  }
  ::unsetenv(PLAYER_TUNABLES_VARIABLE);
}

// Starts the program again with the per-thread caches off, unless this is that second start
// or the player chose the caches' size. Returns only when no second start took place.
void start_again_without_thread_caches(char** argv) {
  if (const char* saved = std::getenv(PLAYER_TUNABLES_VARIABLE)) {
    // A copy: `saved` points into the environment that the restoring changes.
    restore_player_tunables(std::string(saved).c_str());
    return;
  }
  const char* player = std::getenv(TUNABLES);
  if (argv == nullptr || argv[0] == nullptr ||
      (player != nullptr && std::strstr(player, THREAD_CACHE_COUNT) != nullptr)) {
    return;
  }
  const std::string saved = player ? std::string("=") + player : std::string();
  std::string tunables = NO_THREAD_CACHE_TUNABLE;
  if (player && *player) tunables = std::string(player) + ":" + tunables;
  if (::setenv(PLAYER_TUNABLES_VARIABLE, saved.c_str(), 1) != 0 ||
      ::setenv(TUNABLES, tunables.c_str(), 1) != 0) {
    restore_player_tunables(saved.c_str());
    return;
  }
  ::execv("/proc/self/exe", argv);
  restore_player_tunables(saved.c_str());  // no second start: the run goes on with the caches
}

}  // namespace
#endif

bool heap_is_configurable() noexcept {
#if defined(PALVORN_GLIBC_HEAP)
  return true;
#else
  return false;
#endif
}

void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void configure_heap(char** argv) noexcept {
#if defined(PALVORN_GLIBC_HEAP)
  try {
    start_again_without_thread_caches(argv);
  } catch (...) {  // out of memory for a few short texts: go on with the caches
  }
  ::mallopt(M_ARENA_MAX, 1);
  // A bound set by hand stays, and so does the trim bound (128 KiB): glibc raises neither.
  ::mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#else
  (void)argv;
#endif
}

}  // namespace palvorn::platform
