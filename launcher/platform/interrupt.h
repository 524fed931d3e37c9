// Interrupts (Ctrl+C, SIGTERM) as one process-wide flag. One thread receives the signals and
// raises the flag; every blocking wait on the main thread watches it and unwinds with
// `Interrupted`, so that each stage's clean-up runs and the run ends within a second.
#pragma once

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

// Sleeps `seconds`, watching the flag; throws `Interrupted` as soon as it is raised.
void interruptible_sleep(double seconds);

// Waits until the descriptor is ready for `events` (POLLIN, POLLOUT) or `timeout_seconds`
// pass; returns true when ready (including on error or hang-up, so that the next read or
// write reports it) and false on time-out. Throws `Interrupted` as soon as the flag is raised.
// A negative time-out waits without end.
bool wait_socket(int fd, short events, double timeout_seconds);

// Granularity at which waits look at the flag, in seconds.
inline constexpr double INTERRUPT_POLL_SECONDS = 0.05;

}  // namespace palvorn::platform
