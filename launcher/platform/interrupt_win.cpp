/*
 * Raises the shared flag from console Ctrl+C, Ctrl+Break and close events, and waits on sockets
 * with WSAPoll through the same sliced, interruptible loop that POSIX uses.
 */
#include <windows.h>
#include <winsock2.h>

#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

namespace {
BOOL WINAPI on_console_event(DWORD type) {
  // TRUE marks the event handled; any other event returns FALSE and goes on to the next handler.
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    request_interrupt();
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void install_interrupt_handling() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool wait_socket(int fd, short events, std::chrono::milliseconds timeout) {
  return wait_until_ready(deadline_in(timeout), WaitMode::INTERRUPTIBLE, [&](int timeout_ms) {
    WSAPOLLFD p{static_cast<SOCKET>(fd), events, 0};
    // Any non-zero result, including SOCKET_ERROR (-1), ends the wait, so the next call on the
    // socket reports the failure.
    return WSAPoll(&p, 1, timeout_ms) != 0;
  });
}

}  // namespace palvorn::platform
