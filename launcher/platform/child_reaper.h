// Reaps the launcher's children that outlive their handles (a browser that the launcher leaves
// running), once they end: otherwise every browser the user closes, or that crashes, would stay
// a zombie until the launcher ends. Nothing else waits for such a pid once its handle is gone.
#pragma once

#include <sys/types.h>

namespace palvorn::platform::posix {

// Hands `pid`, a child of this process whose handle is gone, over to the reaper. Never
// fails: when the system refuses what the reaper needs, the child is left as it is.
void collect_when_ended(pid_t pid) noexcept;

// A detached thread that waits for `pid` alone: how macOS reaps, and Linux where the system
// has no process descriptors. Leaves the child as it is when no thread can start.
void wait_in_own_thread(pid_t pid) noexcept;

}  // namespace palvorn::platform::posix
