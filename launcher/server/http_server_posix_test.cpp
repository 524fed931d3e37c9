// The local server when the process runs out of descriptors, a POSIX limit that the test lowers
// for its duration.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/local_server_fixture.h"

namespace palvorn::server {
namespace {

using namespace local_server_test;
using test_support::mask_http_date;
using test_support::RawConnection;

// Lowers the soft limit on open descriptors for the test's duration.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Lowers the descriptor limit and fills the table but for one descriptor, which the test's client
// takes, so that the server cannot accept; `release`, or the end of the scope, frees them again.
class FullDescriptorTable {
 public:
  FullDescriptorTable() : limit_(256) {
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
    if (!fillers_.empty()) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~FullDescriptorTable() { release(); }
  bool filled() const { return !fillers_.empty(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  DescriptorLimit limit_;
  std::vector<int> fillers_;
};

// The established connections to `port` that the server has accepted, and those still waiting in
// its backlog, closed by their peer or not: the system lists a connection that no one has accepted
// yet without an inode.
struct Accepted {
  int accepted = 0;
  int waiting = 0;
};
Accepted connections_to(int port) {
  Accepted counts;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // Established, or closed by the peer while it waited: TIME_WAIT and the listener have
      // no inode either.
      if (state != "01" && state != "08") continue;
      const std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
        continue;
      }
      if (inode == "0") {
        ++counts.waiting;
      } else if (state == "01") {  // established
        ++counts.accepted;
      }
    }
  }
  return counts;
}

TEST_F(LocalServer, AFullDescriptorTableIsReportedOnceAndTheServerRecovers) {
  start();
  EXPECT_EQ(get("/"), RUNNING);
  // Under UndefinedBehaviorSanitizer, the first check of an object's dynamic type probes memory
  // through a new pipe, which a full table refuses: the accept failure's error is checked once
  // here, while descriptors are free.
  {
    const NetworkError warm_up("warm-up", false, EMFILE);
    const Error& as_error = warm_up;
    EXPECT_STRNE(as_error.what(), "");
  }
  testing::internal::CaptureStderr();
  std::string answer_bytes;
  {
    FullDescriptorTable table;
    ASSERT_TRUE(table.filled());
    RawConnection client(port_);
    client.send_all("GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN +
                    "\r\n\r\n");
    // Long enough for many tries of the accept while the table stays full.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    table.release();
    answer_bytes = client.read_all(10);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mask_http_date(answer_bytes), RUNNING);
  EXPECT_EQ(err, "PalVorn local server: accept failed: Too many open files\n");
  EXPECT_EQ(get("/"), RUNNING);
}

// When the table is full, the oldest connection without a whole head gives up its descriptor, so
// that the page's connection is accepted at once instead of waiting for descriptors to free up.
TEST_F(LocalServer, AFullDescriptorTableClosesTheOldestConnectionWithoutAHead) {
  start();
  EXPECT_EQ(get("/"), RUNNING);
  const std::string request =
      "GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n\r\n";
  // The table is filled only once the server has accepted all three: one still waiting in the
  // backlog would take the page's place.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    held.back()->send_all(request.substr(0, 1));
  }
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const Accepted counts = connections_to(port_);
        return counts.waiting == 0 && counts.accepted == static_cast<int>(held.size());
      },
      10))
      << "the server did not accept the three connections";
  testing::internal::CaptureStderr();
  std::string answer_bytes;
  {
    FullDescriptorTable table;
    ASSERT_TRUE(table.filled());
    RawConnection client(port_);
    client.send_all(request);
    // Answered while the table is still full.
    answer_bytes = client.read_all(5);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mask_http_date(answer_bytes), RUNNING);
  EXPECT_EQ(err, "");
  bool timed_out = true;
  EXPECT_EQ(held[0]->read_all(5, &timed_out), "");
  EXPECT_FALSE(timed_out) << "the oldest connection without a head is still open";
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->send_all(request.substr(1));
    EXPECT_EQ(mask_http_date(held[i]->read_all(5)), RUNNING) << i;
  }
}

}  // namespace
}  // namespace palvorn::server
