// The Linux event loop's own descriptors (the epoll instance and its wake-up eventfd), seen
// through /proc/self/fd.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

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

}  // namespace
}  // namespace palvorn::platform
