// An event loop over sockets: one thread waits for many non-blocking sockets at once and calls
// back when one is ready, runs timers, and runs tasks that other threads post to it. The waiting
// itself is the system's (epoll on Linux, poll on macOS, WSAPoll on Windows) behind
// `EventPoller`; everything else is shared. The loop's own handles (the poller and its wake-up
// channel) are close-on-exec and non-inheritable from creation, like every socket of this layer.
//
// Thread-safety: `post`, `stop` and `running_in_loop` may be called from any thread; everything
// else belongs to the thread that calls `run` (or, before `run`, to the thread that made it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "launcher/platform/socket.h"

namespace palvorn::platform {

// Readiness bits of a watch and of a callback. A failed or hung-up socket is reported as both,
// so that the next transfer meets the failure.
inline constexpr unsigned WANT_READ = 1;
inline constexpr unsigned WANT_WRITE = 2;

// The system's readiness wait. One object per loop, used by the loop's thread only, except
// `wake`, which any thread may call. Fails with NetworkError when the system refuses a handle.
class EventPoller {
 public:
  EventPoller();
  ~EventPoller();
  EventPoller(const EventPoller&) = delete;
  EventPoller& operator=(const EventPoller&) = delete;

  // `interest` is a non-zero mix of WANT_READ and WANT_WRITE.
  void add(NativeSocket socket, unsigned interest);
  void modify(NativeSocket socket, unsigned interest);
  void remove(NativeSocket socket);
  // Waits up to `timeout_ms` (-1: without end) and appends the ready sockets with their
  // readiness bits to `ready` (cleared first). A `wake` ends the wait early; it is consumed here
  // and never appears in `ready`.
  void wait(int timeout_ms, std::vector<std::pair<NativeSocket, unsigned>>& ready);
  // Ends the current or the next wait. Thread-safe, never fails.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class EventLoop {
 public:
  using IoCallback = std::function<void(unsigned ready)>;
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `callback` with the readiness bits whenever `socket` is ready for what `interest`
  // asks (0: not watched for now, but kept). The socket stays owned by the caller, who must
  // `unwatch` it before closing it.
  void watch(NativeSocket socket, unsigned interest, IoCallback callback);
  void set_interest(NativeSocket socket, unsigned interest);
  void unwatch(NativeSocket socket);

  // Runs `task` once on the loop at `when` (at once in the next round when it has passed).
  TimerId add_timer(Deadline when, Task task);
  // Does nothing for a timer that has run or was cancelled.
  void cancel_timer(TimerId id);

  // Runs `task` on the loop's thread soon; tasks run in the order they were posted. False,
  // and the task is dropped, once the loop has stopped.
  bool post(Task task);
  // Makes `run` return after the current round. Tasks posted before it still run.
  void stop();
  // Runs rounds of waiting, callbacks, timers and posted tasks until `stop`. An exception that
  // a callback lets out ends `run` with that exception.
  void run();
  // True on the thread that is running `run`.
  bool running_in_loop() const;

 private:
  struct Watch {
    unsigned interest = 0;
    std::shared_ptr<IoCallback> callback;
  };
  int next_timeout_ms() const;
  void run_due_timers();
  bool run_posted();

  EventPoller poller_;
  std::unordered_map<NativeSocket, Watch> watches_;
  std::map<std::pair<Deadline, TimerId>, Task> timers_;
  std::unordered_map<TimerId, Deadline> timer_at_;
  TimerId next_timer_ = 1;
  std::vector<std::pair<NativeSocket, unsigned>> ready_;

  mutable std::mutex mutex_;  // guards what other threads reach: the posted tasks and the flags
  std::vector<Task> posted_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread::id loop_thread_;
};

}  // namespace palvorn::platform
