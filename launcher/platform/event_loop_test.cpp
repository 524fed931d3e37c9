/*
 * Exercises the loop from outside: readiness callbacks under changing interest, timers in deadline
 * order with cancellation, tasks posted from many threads, and the refusal of posts once `run` has
 * returned.
 */
#include "launcher/platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/socket_pair.h"

namespace palvorn::platform {
namespace {

using namespace std::chrono_literals;

using Pair = test_support::SocketPair;

// Runs `loop` on a thread of its own until the test stops it.
struct Running {
  // `loop` is declared before `thread`, so the reference is bound before the thread starts `run`;
  // the destructor stops the loop and joins, ending it at scope exit.
  explicit Running(EventLoop& loop) : loop(loop), thread([&loop] { loop.run(); }) {}
  ~Running() {
    loop.stop();
    thread.join();
  }
  EventLoop& loop;
  std::thread thread;
};

TEST(EventLoop, CallsBackForReadinessAsAskedAndNotWhenTheInterestIsNone) {
  Pair pair;
  EventLoop loop;
  std::vector<std::string> seen;
  const NativeSocket s = pair.server.native();
  // A freshly connected socket is writable at once and has nothing to read, so the first callback
  // sees only the write bit; interest 0 then holds calls off until the timer asks for reads 50 ms
  // later.
  loop.watch(s, WANT_WRITE, [&](unsigned bits) {
    seen.push_back(bits & WANT_READ ? "read" : "write");
    if (seen.size() == 1) {
      loop.set_interest(s, 0);  // nothing until the client's bytes are there
      pair.client.send_all("x", "", std::chrono::seconds(5), WaitMode::PLAIN);
      loop.add_timer(deadline_in(std::chrono::milliseconds(50)),
                     [&] { loop.set_interest(s, WANT_READ); });
    } else {
      char byte;
      EXPECT_EQ(pair.server.try_receive(&byte, 1), 1u);
      loop.unwatch(s);
      loop.stop();
    }
  });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"write", "read"}));
}

TEST(EventLoop, TimersRunInTheirOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::string order;
  // All deadlines come from one `now`, so the offsets alone fix the order: a at 5 ms, x at 10 ms
  // (cancelled), b at 30, c at 60, giving "abc".
  const Deadline now = std::chrono::steady_clock::now();
  loop.add_timer(now + 30ms, [&] { order += "b"; });
  const auto cancelled = loop.add_timer(now + 10ms, [&] { order += "x"; });
  loop.add_timer(now + 5ms, [&] { order += "a"; });
  loop.add_timer(now + 60ms, [&] {
    order += "c";
    loop.stop();
  });
  loop.cancel_timer(cancelled);
  loop.cancel_timer(cancelled);  // again: nothing
  loop.run();
  EXPECT_EQ(order, "abc");
}

TEST(EventLoop, PostedTasksRunOnTheLoopInOrderAndNotAfterTheEnd) {
  EventLoop loop;
  std::atomic<int> ran{0};
  std::atomic<bool> on_loop{true};
  {
    Running running(loop);
    std::vector<std::thread> posters;
    // Four threads post 250 tasks each, 1000 in all, and each task checks that it runs on the
    // loop's thread.
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) {
          EXPECT_TRUE(loop.post([&] {
            if (!loop.running_in_loop()) on_loop = false;
            ++ran;
          }));
        }
      });
    }
    for (auto& p : posters) p.join();
    std::string order;
    std::atomic<bool> done{false};
    for (char c : std::string("abc")) loop.post([&, c] { order += c; });
    // Posted last from this thread, so once `done` is set the three letter tasks have already run,
    // in order.
    loop.post([&] { done = true; });
    while (!done) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(order, "abc");
  }
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_TRUE(on_loop.load());
  EXPECT_FALSE(loop.running_in_loop());
  EXPECT_FALSE(loop.post([] {}));
}

}  // namespace
}  // namespace palvorn::platform
