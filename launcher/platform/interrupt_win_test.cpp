// The interrupt path on Windows: a console control event reaches the handler that
// install_interrupt_handling installs, which raises the flag that every wait watches.
#include <gtest/gtest.h>
#include <windows.h>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"

namespace palvorn::platform {
namespace {

TEST(WindowsInterruptTest, ConsoleBreakRaisesTheFlagAndEndsTheWait) {
  // Started without a console (as under a test runner), the process makes one of its own, so
  // that the event has a console to travel through.
  if (GetConsoleWindow() == nullptr) AllocConsole();
  clear_interrupt();
  install_interrupt_handling();
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) << GetLastError();
  // The system runs the handler on a thread of its own; the sleep ends with Interrupted once
  // it has raised the flag, and the process itself goes on.
  EXPECT_THROW(interruptible_sleep(std::chrono::seconds(30)), Interrupted);
  EXPECT_TRUE(interrupt_requested());
  clear_interrupt();
}

}  // namespace
}  // namespace palvorn::platform
