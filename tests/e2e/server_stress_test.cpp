// The local server under load and abuse at the same time, on loopback: many concurrent clients,
// connections that send nothing until the read time-out, and requests with a bad
// Content-Length. Afterwards it still answers, and its threads and descriptors are released.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "launcher/config/packaged_config.h"
#include "launcher/server/server.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::eventually;
using test_support::RawConnection;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

std::size_t thread_count() { return count_entries("/proc/self/task"); }
std::size_t descriptor_count() { return count_entries("/proc/self/fd"); }

// Waits up to `seconds` for `count()` to come down to `level`; returns the last value seen.
template <typename F>
std::size_t settle(F count, std::size_t level, double seconds) {
  std::size_t now = count();
  eventually([&] { return (now = count()) <= level; }, seconds);
  return now;
}

// Load, idle connections and unusable lengths at once; once stopped, the loop's thread ends.
TEST(ServerStressLoops, LoadIdleConnectionsAndBadLengthsAtOnce) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  auto bundle = dir.write_file("bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  ServerTuning tuning;
  tuning.http.read_timeout = std::chrono::seconds(2);
  // A thread started and ended first puts what a runtime starts beside the first thread (the
  // thread sanitizer's own) into the baseline.
  std::thread([] {}).join();
  const std::size_t threads_without_server = thread_count();
  EmbeddedPalvornServer server(0, bundle, "", "", update::UpdateStatus{}, config::DEFAULT_GAME_URL,
                               ServerContext{}, tuning);
  server.start();
  const int port = server.port;
  const std::string fields =
      "Host: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: https://minibia.com\r\n";
  const std::string health =
      "GET /" + server.secret + "/palvorn/health HTTP/1.1\r\n" + fields + "\r\n";
  const std::string health_body = R"({"app": "palvorn", "mode": "embedded", "port": )" +
                                  std::to_string(port) + R"(, "version": "0.0.0"})";
  auto health_ok = [&](const std::string& got) {
    return got.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && got.size() >= health_body.size() &&
           got.compare(got.size() - health_body.size(), health_body.size(), health_body) == 0;
  };
  ASSERT_TRUE(health_ok(test_support::raw_exchange(port, health)));

  const std::size_t threads_before = thread_count();
  const std::size_t fds_before = descriptor_count();

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(port));

  testing::internal::CaptureStderr();
  std::atomic<int> good{0}, bad_answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (health_ok(test_support::raw_exchange(port, health))) ++good;
      }
    });
  }
  const std::string bad_length = "POST /" + server.secret + "/palvorn/attention HTTP/1.1\r\n" +
                                 fields + "Content-Length: twelve\r\n\r\n{}";
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!test_support::raw_exchange(port, bad_length).empty()) ++bad_answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(good.load(), 1000);
  EXPECT_EQ(bad_answered.load(), 0);
  std::size_t report_lines = 0;
  for (std::size_t at = 0; (at = err.find("Content-Length is not", at)) != std::string::npos;
       ++at) {
    ++report_lines;
  }
  EXPECT_EQ(report_lines, 100u);
  EXPECT_EQ(err.find(server.secret), std::string::npos);

  // The silent connections are closed by the server once the time-out has passed.
  int closed_without_answer = 0;
  for (auto& c : idle) {
    bool timed_out = true;
    if (c->read_all(10, &timed_out).empty() && !timed_out) ++closed_without_answer;
  }
  EXPECT_EQ(closed_without_answer, 200);
  idle.clear();

  EXPECT_TRUE(health_ok(test_support::raw_exchange(port, health)));
  EXPECT_LE(settle(thread_count, threads_before, 20), threads_before);
  EXPECT_LE(settle(descriptor_count, fds_before, 20), fds_before);

  server.stop();
  EXPECT_THROW(RawConnection refused(port), std::runtime_error);
  EXPECT_LE(settle(thread_count, threads_without_server, 20), threads_without_server);
}

TEST(ServerStress, IdleConnectionsTakeNoThread) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  auto bundle = dir.write_file("bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  EmbeddedPalvornServer server(0, bundle, "", "", update::UpdateStatus{});
  server.start();
  const std::string health =
      "GET /" + server.secret +
      "/palvorn/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
      "\r\nOrigin: https://minibia.com\r\n\r\n";
  ASSERT_EQ(test_support::raw_exchange(server.port, health).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  const std::size_t threads_before = thread_count();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(server.port));
  // Each idle connection has been taken by the server once a later request is answered.
  EXPECT_EQ(test_support::raw_exchange(server.port, health).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  // A thread per connection would add 300.
  EXPECT_LE(thread_count(), threads_before + 2);
  for (auto& c : idle) EXPECT_TRUE(c->send_all("GET /"));  // still open: none was dropped
}

}  // namespace
}  // namespace palvorn::server
