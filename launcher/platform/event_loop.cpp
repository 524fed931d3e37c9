// The part of the event loop that every system shares: the watch table, the timers and the
// posted tasks. The system's wait lives in event_loop_{linux,mac,win}.cpp.
//
// A socket watched with interest 0 is taken out of the system's set: epoll and WSAPoll report a
// hang-up even for a socket that asks for nothing, which would make the loop spin.
#include "launcher/platform/event_loop.h"

#include <algorithm>

namespace palvorn::platform {

void EventLoop::watch(NativeSocket socket, unsigned interest, IoCallback callback) {
  auto [it, added] = watches_.try_emplace(socket);
  if (!added && it->second.interest != 0) poller_.remove(socket);
  it->second.callback = std::make_shared<IoCallback>(std::move(callback));
  it->second.interest = 0;
  set_interest(socket, interest);
}

void EventLoop::set_interest(NativeSocket socket, unsigned interest) {
  auto it = watches_.find(socket);
  if (it == watches_.end() || it->second.interest == interest) return;
  if (interest == 0) {
    poller_.remove(socket);
  } else if (it->second.interest == 0) {
    poller_.add(socket, interest);
  } else {
    poller_.modify(socket, interest);
  }
  it->second.interest = interest;
}

void EventLoop::unwatch(NativeSocket socket) {
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  if (it->second.interest != 0) poller_.remove(socket);
  watches_.erase(it);
}

EventLoop::TimerId EventLoop::add_timer(Deadline when, Task task) {
  const TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), std::move(task));
  timer_at_.emplace(id, when);
  return id;
}

void EventLoop::cancel_timer(TimerId id) {
  auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_at_.erase(it);
}

bool EventLoop::post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    posted_.push_back(std::move(task));
  }
  poller_.wake();
  return true;
}

void EventLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  poller_.wake();
}

bool EventLoop::running_in_loop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

int EventLoop::next_timeout_ms() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first.first - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  // Rounded up: a timer never runs early, and less than a millisecond left is no busy loop.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
}

void EventLoop::run_due_timers() {
  const Deadline now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timer_at_.erase(node.key().second);
    node.mapped()();
  }
}

// Runs the tasks posted so far; false once a stop was asked for.
bool EventLoop::run_posted() {
  std::vector<Task> tasks;
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(posted_);
    stopping = stopping_;
  }
  for (auto& task : tasks) task();
  return !stopping;
}

void EventLoop::run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  struct Ended {
    EventLoop& loop;
    ~Ended() {
      std::vector<Task> dropped;
      std::lock_guard<std::mutex> lock(loop.mutex_);
      loop.stopped_ = true;
      loop.loop_thread_ = {};
      dropped.swap(loop.posted_);
    }
  } ended{*this};
  while (run_posted()) {
    poller_.wait(next_timeout_ms(), ready_);
    for (const auto& [socket, bits] : ready_) {
      auto it = watches_.find(socket);
      if (it == watches_.end() || it->second.interest == 0) continue;  // unwatched meanwhile
      // The callback may unwatch its own socket; the copy keeps it alive while it runs.
      std::shared_ptr<IoCallback> callback = it->second.callback;
      (*callback)(bits);
    }
    ready_.clear();
    run_due_timers();
  }
}

}  // namespace palvorn::platform
