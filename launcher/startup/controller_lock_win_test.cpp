// The controller lock on Winsock: one holder at a time, any listener counts, and a child
// process never keeps it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>

#include "launcher/platform/process.h"
#include "launcher/platform/socket.h"
#include "launcher/startup/controller_lock.h"
#include "tests/support/windows_child.h"

namespace palvorn::startup {
namespace {

bool connect_to_lock() {
  try {
    platform::connect_tcp("127.0.0.1", CONTROLLER_LOCK_PORT, std::chrono::seconds(5),
                          platform::WaitMode::PLAIN);
    return true;
  } catch (const NetworkError&) {
    return false;
  }
}

TEST(WindowsControllerLockTest, OneHolderAtATimeAndAnyListenerCounts) {
  auto first = acquire_controller_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(connect_to_lock());  // listening, although nobody accepts
  EXPECT_FALSE(acquire_controller_lock().has_value());
  first->close();
  auto second = acquire_controller_lock();
  ASSERT_TRUE(second.has_value());
  second->close();

  // Another program's listener keeps the port from us, also when it asked for SO_REUSEADDR.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL yes = TRUE;
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(CONTROLLER_LOCK_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 8), 0);
  EXPECT_FALSE(acquire_controller_lock().has_value());
  closesocket(other);
  EXPECT_TRUE(acquire_controller_lock().has_value());
}

// The browser outlives the launcher; it must not inherit the lock socket.
TEST(WindowsControllerLockTest, ChildProcessesDoNotKeepTheLock) {
  auto lock = acquire_controller_lock();
  ASSERT_TRUE(lock.has_value());
  platform::ProcessSpec spec;
  spec.argv = {test_support::test_child_program().string(), "sleep", "30"};
  auto child = platform::start_process(spec);
  lock->close();
  const bool free_again = acquire_controller_lock().has_value();
  child->kill();
  child->wait();
  EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace palvorn::startup
