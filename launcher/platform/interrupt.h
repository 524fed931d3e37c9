// Interrupts (Ctrl+C, SIGTERM) as one process-wide flag. One thread receives the signals and
// raises the flag; every blocking wait on the main thread watches it and unwinds with
// `Interrupted`, so that each stage's clean-up runs and the run ends within a second. Also the
// one loop that waits for a handle in slices, which every socket and pipe wait goes through.
#pragma once

#include <chrono>
#include <functional>

namespace palvorn::platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, and
// starts the detached thread that waits for them. Call it first in main, before any thread.
// On Windows it installs a console control handler that raises the same flag.
void install_interrupt_handling();

// True once an interrupt has arrived. Thread-safe.
bool interrupt_requested();

// Raises the flag, as a signal would. Used by the signal thread and by tests.
void request_interrupt();

// Lowers the flag again. Only tests use it, between cases.
void clear_interrupt();

// Throws `Interrupted` when the flag is raised.
void check_interrupt();

// Sleeps `duration`, watching the flag; throws `Interrupted` as soon as it is raised.
void interruptible_sleep(std::chrono::milliseconds duration);

// Waits until the descriptor is ready for `events` (POLLIN, POLLOUT) or `timeout` passes;
// returns true when ready (including on error or hang-up, so that the next read or write
// reports it) and false on time-out. Throws `Interrupted` as soon as the flag is raised.
// A negative time-out waits without end.
bool wait_socket(int fd, short events, std::chrono::milliseconds timeout);

// Granularity at which waits look at the flag.
inline constexpr std::chrono::milliseconds INTERRUPT_POLL_SLICE{50};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();
// The point `duration` from now; NO_DEADLINE for a negative value.
Deadline deadline_in(std::chrono::milliseconds duration);

// Whether a wait also watches the interrupt flag, and ends with `Interrupted` soon after it is
// raised. Waits on the main thread are interruptible; the local server's request threads wait
// plainly, as the process ends around them.
enum class WaitMode { PLAIN, INTERRUPTIBLE };

// Calls `poll_once(timeout_ms)` (-1: without end) until it returns true, and returns true then;
// false once `deadline` has passed. An interruptible wait polls in slices of
// INTERRUPT_POLL_SLICE and checks the flag before each.
bool wait_until_ready(Deadline deadline, WaitMode mode,
                      const std::function<bool(int timeout_ms)>& poll_once);

}  // namespace palvorn::platform
