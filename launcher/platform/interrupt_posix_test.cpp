/*
 * Checks that a long interruptible sleep and wait_socket end with Interrupted soon after the flag
 * is raised, and that wait_socket tells readiness from time-out on a local socket pair.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"

namespace palvorn::platform {
namespace {

struct InterruptTest : ::testing::Test {
  // The flag is process-wide, so it is lowered after each case to keep later tests from throwing.
  void TearDown() override { clear_interrupt(); }
};

TEST_F(InterruptTest, SleepEndsSoonAfterTheFlagIsRaised) {
  auto start = std::chrono::steady_clock::now();
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    request_interrupt();
  });
  // The 30 s sleep must end soon after the raise at 100 ms; the 5 s bound leaves room for a slow
  // machine.
  EXPECT_THROW(interruptible_sleep(std::chrono::seconds(30)), Interrupted);
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(InterruptTest, WaitSocketReportsReadinessAndTimeOut) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Nothing written yet, so the wait times out.
  EXPECT_FALSE(wait_socket(fds[0], POLLIN, std::chrono::milliseconds(100)));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(wait_socket(fds[0], POLLIN, std::chrono::seconds(1)));
  request_interrupt();
  // POLLOUT would be ready at once, but the flag is checked before the first poll.
  EXPECT_THROW(wait_socket(fds[0], POLLOUT, std::chrono::seconds(1)), Interrupted);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace palvorn::platform
