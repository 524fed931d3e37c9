// The bounded request threads of the HTTP layer, on which what waits on something outside
// (mostly a controller-API call) runs, so that the event loop never blocks. Internal to the
// HTTP layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace palvorn::server {

// The request threads. Every request gets a thread to itself at once, up to a bound on the
// threads; past it the request is refused rather than queued, so that it is answered at once. A
// thread that has finished its request waits a short while for the next one before it ends,
// which spares the cost of starting a thread for every request under load. A request never waits
// for another: it is handed only to a thread that is idle, else a new thread starts. The thread
// that became idle last gets the next request, so that under a steady load the threads that a
// burst left over get nothing and end after their wait; handed out in turn, every idle thread
// would get work before its wait ran out, and the threads would stay at the most a burst ever
// needed. Shared with the threads, so it lives as long as the last of them.
class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
 public:
  RequestThreads(std::chrono::milliseconds idle_for, std::size_t most)
      : idle_for_(idle_for), most_(most) {}

  // False, and `task` does not run, when `most` threads are busy already. Fails with
  // std::system_error when a new thread is needed and cannot start.
  bool run(std::function<void()> task);

 private:
  // One idle thread, waiting for `task` on its own condition.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> task;
  };

  static void run_task(std::function<void()>& task) noexcept;
  void work(std::function<void()> task) noexcept;

  const std::chrono::milliseconds idle_for_;
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<Idle*> idle_;  // the idle threads, the one that became idle last at the back
  std::size_t threads_ = 0;  // the threads alive, busy or idle
};

}  // namespace palvorn::server
