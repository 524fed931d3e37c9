// The poll(2) backend that the event loop uses on macOS, run here on Linux: readiness as asked,
// changes of interest, removal, wake-ups from another thread, and its own descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/platform/event_loop.h"
#include "launcher/platform/poll_set.h"
#include "tests/support/socket_pair.h"

namespace palvorn::platform {
namespace {

using Ready = std::vector<std::pair<NativeSocket, unsigned>>;

using Pair = test_support::SocketPair;

TEST(PollSet, ReportsTheReadinessAskedForUntilTheSocketIsRemoved) {
  Pair pair;
  PollSet set;
  const NativeSocket s = pair.server.native();
  Ready ready;
  set.add(s, WANT_WRITE);
  set.wait(1000, ready);
  EXPECT_EQ(ready, (Ready{{s, WANT_WRITE}}));

  // Nothing to read yet: a read interest waits out its time.
  set.modify(s, WANT_READ);
  set.wait(50, ready);
  EXPECT_EQ(ready, Ready{});
  pair.client.send_all("x", "", std::chrono::seconds(5), WaitMode::PLAIN);
  set.wait(1000, ready);
  EXPECT_EQ(ready, (Ready{{s, WANT_READ}}));
  set.modify(s, WANT_READ | WANT_WRITE);
  set.wait(1000, ready);
  EXPECT_EQ(ready, (Ready{{s, WANT_READ | WANT_WRITE}}));

  // Two watches of one socket would report it twice: a second add replaces the first.
  set.add(s, WANT_WRITE);
  set.wait(1000, ready);
  EXPECT_EQ(ready, (Ready{{s, WANT_WRITE}}));

  set.remove(s);
  set.remove(s);
  set.wait(50, ready);
  EXPECT_EQ(ready, Ready{});
}

TEST(PollSet, AWakeEndsTheWaitOnceAndIsConsumed) {
  using namespace std::chrono;
  PollSet set;
  Ready ready;
  auto started = steady_clock::now();
  std::thread waker([&set] {
    std::this_thread::sleep_for(milliseconds(100));
    set.wake();
  });
  set.wait(-1, ready);
  waker.join();
  EXPECT_EQ(ready, Ready{});
  EXPECT_LT(steady_clock::now() - started, seconds(5));

  // Wakes before a wait end it at once, all of them together.
  set.wake();
  set.wake();
  started = steady_clock::now();
  set.wait(5000, ready);
  EXPECT_LT(steady_clock::now() - started, seconds(1));
  started = steady_clock::now();
  set.wait(100, ready);
  EXPECT_GE(steady_clock::now() - started, milliseconds(90));
}

TEST(PollSet, ItsWakeUpPipeIsCloseOnExecAndNonBlocking) {
  PollSet set;
  const auto [read_end, write_end] = set.wake_descriptors();
  for (int fd : {read_end, write_end}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
  }
  // A pipe full of wake-ups neither blocks nor fails the next wake.
  for (int i = 0; i < 100000; ++i) set.wake();
  Ready ready;
  set.wait(1000, ready);
  EXPECT_EQ(ready, Ready{});
}

}  // namespace
}  // namespace palvorn::platform
