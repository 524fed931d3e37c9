#include "launcher/startup/controller_lock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace palvorn::startup {
namespace {

// The lock's address, written out rather than taken from the constant: launchers of every
// version meet on this port, so moving it would let two of them run at once.
sockaddr_in lock_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(32100);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool connect_to_lock() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = lock_address();
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST(ControllerLockTest, OneHolderAtATimeAndFreeAgainAtOnce) {
  auto first = acquire_controller_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(connect_to_lock());  // listening, although nobody accepts
  EXPECT_FALSE(acquire_controller_lock().has_value());
  first->close();
  EXPECT_FALSE(first->held());
  // A connection that was never accepted leaves nothing behind that blocks the port.
  auto second = acquire_controller_lock();
  ASSERT_TRUE(second.has_value());
  ControllerLock moved = std::move(*second);
  EXPECT_FALSE(second->held());
  EXPECT_FALSE(acquire_controller_lock().has_value());
}

TEST(ControllerLockTest, AnyListenerOnThePortCountsAsAnotherLauncher) {
  // Another program that binds with SO_REUSEADDR still keeps the port from us.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in address = lock_address();
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  EXPECT_FALSE(acquire_controller_lock().has_value());
  close(fd);
  EXPECT_TRUE(acquire_controller_lock().has_value());
}

TEST(ControllerLockTest, ChildProcessesDoNotKeepTheLock) {
  // The browser outlives the launcher; it must not inherit the lock socket.
  auto lock = acquire_controller_lock();
  ASSERT_TRUE(lock.has_value());
  pid_t child = -1;
  char sleep_name[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  lock->close();
  const bool free_again = acquire_controller_lock().has_value();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(free_again);
}

}  // namespace
}  // namespace palvorn::startup
