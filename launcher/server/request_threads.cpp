#include "launcher/server/request_threads.h"

#include <algorithm>
#include <thread>

#include "launcher/server/http_server_state.h"

namespace palvorn::server {

bool RequestThreads::run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->task = std::move(task);
      last->wake.notify_one();
      return true;
    }
    if (threads_ >= most_) return false;
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this(), task = std::move(task)]() mutable noexcept {
      self->work(std::move(task));
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --threads_;
    throw;
  }
  return true;
}

void RequestThreads::run_task(std::function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    report("request thread failed");
  }
  task = nullptr;  // releases the connection before waiting for the next one
}

void RequestThreads::work(std::function<void()> task) noexcept {
  run_task(task);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Idle self;
    idle_.push_back(&self);
    // A task is handed over under the lock together with the removal from idle_, so a
    // thread that has none after its wait is still listed.
    if (!self.wake.wait_for(lock, idle_for_, [&self] { return self.task != nullptr; })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      --threads_;
      return;
    }
    task = std::move(self.task);
    lock.unlock();
    run_task(task);
    lock.lock();
  }
}

}  // namespace palvorn::server
