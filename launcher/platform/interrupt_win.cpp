#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

namespace {
BOOL WINAPI on_console_event(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    request_interrupt();
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void install_interrupt_handling() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool wait_socket(int fd, short events, double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_seconds < 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(
                                               forever ? 0.0 : timeout_seconds));
  for (;;) {
    check_interrupt();
    int slice_ms = static_cast<int>(INTERRUPT_POLL_SECONDS * 1000);
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      slice_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(slice_ms, left.count()));
    }
    WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
    const int rc = WSAPoll(&p, 1, slice_ms);
    if (rc != 0) return true;
    if (!forever && Clock::now() >= deadline) return false;
  }
}

}  // namespace palvorn::platform
