// macOS: a thread for each child, which waits for that pid alone.
#include "launcher/platform/child_reaper.h"

namespace palvorn::platform::posix {

void collect_when_ended(pid_t pid) noexcept { wait_in_own_thread(pid); }

}  // namespace palvorn::platform::posix
