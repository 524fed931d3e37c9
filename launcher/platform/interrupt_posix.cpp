#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "launcher/platform/interrupt.h"

namespace palvorn::platform {

void install_interrupt_handling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes a socket while we write must give EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) request_interrupt();
    }
  }).detach();
}

bool wait_socket(int fd, short events, std::chrono::milliseconds timeout) {
  return wait_until_ready(deadline_in(timeout), WaitMode::INTERRUPTIBLE, [&](int timeout_ms) {
    pollfd p{fd, events, 0};
    const int rc = poll(&p, 1, timeout_ms);
    return rc > 0 || (rc < 0 && errno != EINTR);
  });
}

}  // namespace palvorn::platform
