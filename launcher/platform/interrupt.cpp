#include "launcher/platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "launcher/platform/errors.h"

namespace palvorn::platform {

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

bool interrupt_requested() { return g_interrupted.load(std::memory_order_acquire); }

void request_interrupt() { g_interrupted.store(true, std::memory_order_release); }

void clear_interrupt() { g_interrupted.store(false, std::memory_order_release); }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

void interruptible_sleep(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::max(0.0, seconds)));
  for (;;) {
    check_interrupt();
    const auto now = Clock::now();
    if (now >= deadline) return;
    const auto slice = std::min<Clock::duration>(
        deadline - now, std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(INTERRUPT_POLL_SECONDS)));
    std::this_thread::sleep_for(slice);
  }
}

}  // namespace palvorn::platform
