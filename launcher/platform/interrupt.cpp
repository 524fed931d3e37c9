/*
 * Keeps the interrupt flag as one atomic boolean and builds every wait on it. Sleeps and handle
 * waits check the flag between pieces no longer than INTERRUPT_POLL_SLICE, and throw Interrupted
 * once it is raised. deadline_in turns a duration into a steady-clock point that wait_until_ready
 * counts down to; each platform supplies the poll_once step.
 */
#include "launcher/platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include "launcher/platform/errors.h"

namespace palvorn::platform {

namespace {
using Clock = std::chrono::steady_clock;
// Release stores pair with acquire loads, so a thread that sees the flag raised also sees what the
// raising thread wrote before raising it.
std::atomic<bool> g_interrupted{false};
}  // namespace

bool interrupt_requested() { return g_interrupted.load(std::memory_order_acquire); }

void request_interrupt() { g_interrupted.store(true, std::memory_order_release); }

void clear_interrupt() { g_interrupted.store(false, std::memory_order_release); }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

void interruptible_sleep(std::chrono::milliseconds duration) {
  // A negative duration becomes zero: the deadline is now, and the loop still checks the flag once
  // before returning.
  const auto deadline = Clock::now() + std::max(duration, std::chrono::milliseconds::zero());
  for (;;) {
    check_interrupt();
    const auto now = Clock::now();
    if (now >= deadline) return;
    // Sleeps at most one slice; with 120 ms left and 50 ms slices it sleeps 50, 50, then 20.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, INTERRUPT_POLL_SLICE));
  }
}

Deadline deadline_in(std::chrono::milliseconds duration) {
  if (duration.count() < 0) return NO_DEADLINE;
  // About thirty years: far beyond any wait, and far from overflowing the clock.
  constexpr std::chrono::hours LONGEST{24 * 365 * 30};
  return Clock::now() + std::min<std::chrono::milliseconds>(duration, LONGEST);
}

bool wait_until_ready(Deadline deadline, WaitMode mode,
                      const std::function<bool(int timeout_ms)>& poll_once) {
  const bool interruptible = mode == WaitMode::INTERRUPTIBLE;
  const int slice_ms = static_cast<int>(INTERRUPT_POLL_SLICE.count());
  for (;;) {
    if (interruptible) check_interrupt();
    int timeout_ms = -1;
    if (deadline != NO_DEADLINE) {
      // Rounded up, so that less than a millisecond left is one short wait, not a busy loop.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // Clamped to 0..INT_MAX because the poll step takes an int; a deadline already passed polls
      // once with 0, without blocking.
      timeout_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    // An interruptible wait with 300 ms left polls 50 ms at a time, so the flag is seen within a
    // slice; a plain wait polls for the whole remainder.
    if (interruptible && (timeout_ms < 0 || timeout_ms > slice_ms)) timeout_ms = slice_ms;
    if (poll_once(timeout_ms)) return true;
    // Checked after the poll, so a result that arrives during the last poll still wins; with
    // NO_DEADLINE only readiness or Interrupted ends the loop.
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) return false;
  }
}

}  // namespace palvorn::platform
