// The descriptor limit on Linux and macOS, through getrlimit and setrlimit.
#include <sys/resource.h>

#include <climits>

#include "launcher/platform/descriptors.h"

namespace palvorn::platform {

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  // An unlimited or larger hard limit is cut to OPEN_MAX, the most macOS accepts.
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  // A soft limit that is already unlimited or at the target is left alone, so it is never lowered.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  // An unlimited soft limit reports as absent, the same as a failed getrlimit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace palvorn::platform
