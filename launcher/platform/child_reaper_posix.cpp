/*
 * A detached thread blocks in waitpid on one pid, retrying on EINTR; if no thread can start, the
 * system_error is swallowed and the child stays unreaped.
 */
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "launcher/platform/child_reaper.h"

namespace palvorn::platform::posix {

void wait_in_own_thread(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace palvorn::platform::posix
