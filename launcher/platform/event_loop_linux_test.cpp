// The Linux event loop's own descriptors (the epoll instance and its wake-up eventfd), seen
// through /proc/self/fd; and a listener shared by several loops, whose connection wakes one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "launcher/platform/event_loop.h"

namespace palvorn::platform {
namespace {

std::set<int> open_descriptors() {
  std::set<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return fds;
}

TEST(EventLoop, ItsOwnDescriptorsAreCloseOnExec) {
  const std::set<int> before = open_descriptors();
  EventLoop loop;
  std::set<int> made;
  for (int fd : open_descriptors()) {
    if (!before.count(fd)) made.insert(fd);
  }
  EXPECT_FALSE(made.empty());
  for (int fd : made) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
}

// How many of two pollers, each waiting on the same listener with `extra` added to its
// interest, one connection wakes.
int pollers_woken_by_one_connection(unsigned extra) {
  Socket listener = listen_tcp("127.0.0.1", 0);
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < 2; ++i) {
    loops.emplace_back([&] {
      EventPoller poller;
      poller.add(listener.native(), WANT_READ | extra);
      std::vector<std::pair<NativeSocket, unsigned>> ready;
      ++waiting;
      poller.wait(1500, ready);
      if (!ready.empty()) {
        EXPECT_EQ(ready.front().second, WANT_READ);  // the extra bit is never reported
        ++woken;
      }
    });
  }
  while (waiting < 2) std::this_thread::yield();
  // Give both threads a moment to block in their wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Socket client = connect_tcp("127.0.0.1", listener.local_port(), 5, WaitMode::PLAIN);
  for (auto& t : loops) t.join();
  return woken;
}

// Two loops' pollers wait on one listener; a connection must wake one of them, not both (each
// woken loop that finds the connection taken has spent a round for nothing). A plain watch
// wakes both every time. With the wake-one flag, a poller that was not yet blocked when the
// connection came sees it too, so on a slow machine a trial may still count two; a few trials
// give the flag its chance, and without the flag every trial counts two.
TEST(EventLoop, AListenerWatchedWithWakeOneWakesOneOfTheWaitingLoops) {
  EXPECT_EQ(pollers_woken_by_one_connection(0), 2);
  bool one = false;
  for (int trial = 0; trial < 5 && !one; ++trial) {
    const int woken = pollers_woken_by_one_connection(WAKE_ONE);
    EXPECT_GE(woken, 1);
    one = woken == 1;
  }
  EXPECT_TRUE(one) << "every connection woke both pollers";
}

// epoll takes the wake-one flag only when a socket is added; changing such a watch must work.
TEST(EventLoop, AWakeOneWatchCanBeChangedAndRestored) {
  Socket listener = listen_tcp("127.0.0.1", 0);
  EventLoop loop;
  int calls = 0;
  loop.watch(listener.native(), WANT_READ | WAKE_ONE, [&](unsigned) {
    ++calls;
    loop.stop();
  });
  EXPECT_NO_THROW(loop.set_interest(listener.native(), WANT_READ | WANT_WRITE | WAKE_ONE));
  EXPECT_NO_THROW(loop.set_interest(listener.native(), 0));
  EXPECT_NO_THROW(loop.set_interest(listener.native(), WANT_READ | WAKE_ONE));
  Socket client = connect_tcp("127.0.0.1", listener.local_port(), 5, WaitMode::PLAIN);
  loop.add_timer(std::chrono::steady_clock::now() + std::chrono::seconds(5), [&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace palvorn::platform
