// Linux: one thread for the whole process waits for every child handed over, each through a
// process descriptor (pidfd), which becomes readable when the child ends. A browser start adds
// a descriptor to the thread's list rather than a thread of its own. Where the system has no
// process descriptors (before Linux 5.3), a thread waits for that pid alone.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/platform/child_reaper.h"

namespace palvorn::platform::posix {

namespace {

class Reaper {
 public:
  // The reaper of the process, started on first use; null when its thread or its wake-up
  // descriptor cannot be had. It lives as long as the process.
  static Reaper* get() noexcept {
    static Reaper* const reaper = start();
    return reaper;
  }

  void add(pid_t pid, int pidfd) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handed_over_.emplace_back(pid, pidfd);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
  }

 private:
  explicit Reaper(int wake) : wake_(wake) {}

  static Reaper* start() noexcept {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    auto* reaper = new Reaper(wake);
    try {
      std::thread([reaper] { reaper->run(); }).detach();
    } catch (const std::system_error&) {
      ::close(wake);
      delete reaper;
      return nullptr;
    }
    return reaper;
  }

  void run() noexcept {
    std::vector<std::pair<pid_t, int>> children;
    std::vector<pollfd> watched;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        children.insert(children.end(), handed_over_.begin(), handed_over_.end());
        handed_over_.clear();
      }
      watched.assign(1, pollfd{wake_, POLLIN, 0});
      for (const auto& child : children) watched.push_back(pollfd{child.second, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (watched[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(wake_, &count, sizeof count);
      }
      // Ended children leave the list; the others keep their order.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < children.size(); ++i) {
        if (watched[i + 1].revents == 0) {
          children[kept++] = children[i];
          continue;
        }
        while (::waitpid(children[i].first, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(children[i].second);
      }
      children.resize(kept);
    }
  }

  const int wake_;
  std::mutex mutex_;
  std::vector<std::pair<pid_t, int>> handed_over_;
};

}  // namespace

void collect_when_ended(pid_t pid) noexcept {
  // Close-on-exec from the start, as every descriptor of the launcher.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  Reaper* reaper = pidfd >= 0 ? Reaper::get() : nullptr;
  if (!reaper) {
    if (pidfd >= 0) ::close(static_cast<int>(pidfd));
    return wait_in_own_thread(pid);
  }
  try {
    reaper->add(pid, static_cast<int>(pidfd));
  } catch (const std::exception&) {  // no memory for the list
    ::close(static_cast<int>(pidfd));
    wait_in_own_thread(pid);
  }
}

}  // namespace palvorn::platform::posix
