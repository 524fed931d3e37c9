// macOS: a detached thread for each child, which waits for that pid alone.
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "launcher/platform/collector.h"

namespace palvorn::platform::posix {

void collect_when_ended(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace palvorn::platform::posix
