#include "launcher/platform/collector.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/platform/process.h"

namespace palvorn::platform {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool collected_within(int pid, double seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Every browser the launcher leaves running is waited for by the one collector of the process:
// a run with many browser starts keeps one thread for all of them, and each is collected when
// it ends, in whatever order.
TEST(Collector, ChildrenWhoseHandlesAreGoneShareOneThreadAndAreEachCollected) {
  auto start_sleeper = [] {
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    return start_process(spec);
  };
  // The collector's thread, once started, stays: the first child starts it.
  const int first = start_sleeper()->pid();
  const std::size_t threads = thread_count();
  std::vector<int> pids;
  for (int i = 0; i < 8; ++i) pids.push_back(start_sleeper()->pid());
  EXPECT_EQ(thread_count(), threads);
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    ASSERT_EQ(::kill(*it, SIGKILL), 0);
    EXPECT_TRUE(collected_within(*it, 5)) << *it;
  }
  EXPECT_EQ(::kill(first, 0), 0);  // the others' ends leave it waited for
  ::kill(first, SIGKILL);
  EXPECT_TRUE(collected_within(first, 5));
}

}  // namespace
}  // namespace palvorn::platform
