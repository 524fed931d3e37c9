// The real launcher's local server at its limits, seen from outside its process: calls that wait
// on a slow controller API hold at most a bounded number of request threads, and the next call is
// refused at once while health still answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/server/http_server.h"
#include "tests/support/attached_run.h"
#include "tests/support/controller_api.h"
#include "tests/support/launcher_run.h"
#include "tests/support/raw_http.h"

namespace palvorn::test_support {
namespace {

constexpr char BUNDLE[] = "window.__PALVORN_RUNTIME_READY__ = true;\n";

// The threads of process `pid` now, from /proc; -1 without it.
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The port and the path prefix ("/{secret}") of a controller origin.
int port_of(const std::string& origin) {
  const std::string rest = origin.substr(origin.find("//") + 2);
  return std::stoi(rest.substr(rest.find(':') + 1, rest.find('/') - rest.find(':') - 1));
}
std::string prefix_of(const std::string& origin) {
  const std::string rest = origin.substr(origin.find("//") + 2);
  return rest.substr(rest.find('/'));
}

// Waits up to 30 seconds until `count()` reaches `level`.
template <typename F>
bool reaches(F count, std::size_t level) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < level) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(ServerLimitsE2e, CallsToASlowControllerApiHoldBoundedThreadsAndTheNextIsRefusedAtOnce) {
  ControllerApiStandIn api;
  AttachedUnpackagedRun run(api.base_url(), BUNDLE);
  ASSERT_FALSE(run.origin.empty());
  const PageClient page = run.page();
  const int port = port_of(run.origin);
  const pid_t pid = run.launcher->pid();
  const int threads_before = threads_of(pid);
  ASSERT_GT(threads_before, 0);

  // Each login waits longer than the test runs.
  TestResponse slow = TestResponse::json(200, "{}");
  slow.delay_before = 60;
  api.script_always("POST", "/auth/login", slow);
  const std::string body = R"({"email": "a@example.com", "password": "pw"})";
  const std::string login =
      "POST " + prefix_of(run.origin) +
      "/auth/login HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nOrigin: " + page.game_origin +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < server::MAX_REQUEST_THREADS; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    held.back()->send_all(login);
  }
  ASSERT_TRUE(reaches([&] { return api.count("/auth/login"); }, server::MAX_REQUEST_THREADS));

  // Further calls at once: each is refused at once, none starts a thread, none reaches the API.
  std::vector<std::unique_ptr<RawConnection>> more;
  for (int i = 0; i < 16; ++i) {
    more.push_back(std::make_unique<RawConnection>(port));
    more.back()->send_all(login);
  }
  std::vector<std::future<std::string>> answers;
  for (auto& c : more) {
    answers.push_back(std::async(std::launch::async, [&c] { return c->read_all(10); }));
  }
  for (auto& answer : answers) {
    const RawAnswer refused = parse_raw_answer(answer.get());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body,
              R"({"error": "Too many controller requests at once. Try again shortly."})");
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), page.game_origin);
  }
  EXPECT_LE(threads_of(pid), threads_before + static_cast<int>(server::MAX_REQUEST_THREADS));
  EXPECT_EQ(page.call("GET", "/palvorn/health").status, 200);
  EXPECT_EQ(api.count("/auth/login"), server::MAX_REQUEST_THREADS);

  held.clear();
  run.launcher->send_signal(SIGTERM);
  EXPECT_EQ(run.launcher->wait(10).status, 0);
}

}  // namespace
}  // namespace palvorn::test_support
