// The real launcher's local server at its limits, seen from outside its process: calls that wait
// on a slow controller API hold at most a bounded number of request threads, and the next call is
// refused at once while health still answers; under the usual desktop descriptor limit, idle
// connections that never send a byte, or send one and then nothing, keep neither health nor the
// watcher's DevTools scans from working, and the launcher raises
// its soft descriptor limit to the hard one. The limits are set with prlimit(1), which starts the
// launcher in its own place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/browser/page_targets.h"
#include "launcher/server/http_server.h"
#include "tests/support/attached_run.h"
#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/launcher_run.h"
#include "tests/support/page_eval.h"
#include "tests/support/raw_http.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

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
  return eventually([&] { return count() >= level; }, 30);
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

// The soft and hard limits on open files of process `pid`, as /proc shows them ("1024 4096").
std::string open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The launcher under `nofile` ("SOFT:HARD"), attached as AttachedUnpackagedRun attaches it.
AttachedUnpackagedRun limited_run(const std::string& nofile) {
  return AttachedUnpackagedRun("", BUNDLE, {"/usr/bin/prlimit", "--nofile=" + nofile});
}

TEST(ServerLimitsE2e, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  AttachedUnpackagedRun run = limited_run("1024:4096");
  ASSERT_FALSE(run.origin.empty());
  EXPECT_EQ(open_files_limits(run.launcher->pid()), "4096 4096");
}

// The usual desktop limit, which the launcher cannot raise: 1100 connections that never send a
// byte, from a client that never authenticates, are more than the launcher has descriptors for.
TEST(ServerLimitsE2e, IdleConnectionsPastTheDescriptorLimitDoNotStarveHealth) {
  AttachedUnpackagedRun run = limited_run("1024:1024");
  ASSERT_FALSE(run.origin.empty());
  ASSERT_EQ(open_files_limits(run.launcher->pid()), "1024 1024");
  // This process needs a descriptor for each of them.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1400u) << "the test needs 1400 descriptors of its own";

  const int port = port_of(run.origin);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<RawConnection>(port));
  // Each probe gets 10 seconds, far more than health needs and less than the 30 seconds after
  // which the server would end the idle connections by itself.
  const std::string probe_request =
      "GET " + prefix_of(run.origin) +
      "/palvorn/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nOrigin: " + run.game.server().origin() + "\r\n\r\n";
  for (int probe = 0; probe < 18; ++probe) {
    const RawAnswer health = parse_raw_answer(raw_exchange(port, probe_request, 10));
    EXPECT_EQ(health.status, 200) << "probe " << probe;
    EXPECT_EQ(health.body.rfind(R"({"app": "palvorn", "mode": "embedded", "port": )", 0), 0u);
  }
  const PageClient page{run.origin, run.game.server().origin()};
  idle.clear();
  EXPECT_EQ(page.call("GET", "/palvorn/health").status, 200);
}

// 1100 connections that each send one byte and then nothing, opened again whenever the server
// closes one, under the usual desktop limit: health still answers, and the watcher's own DevTools
// scans go on, so that a game page opened meanwhile is found and injected (its bundle fetched
// from the flooded server). The latency is measured by bench/descriptors.sh.
TEST(ServerLimitsControllerLockE2e, OneByteConnectionsStarveNeitherHealthNorTheWatcher) {
  constexpr char INJECTED[] =
      "window.__PALVORN_RUNTIME_READY__ === true && "
      "String(window.__PALVORN_INSTALLER_INJECTED__).startsWith('http://localhost:')";
  GamePage game;
  TempDir files;
  const auto bundle = files.write_file("bundle.js", BUNDLE);
  HeadlessChromium chromium({game.url()});
  const int debug_port = chromium.debug_port();
  LaunchSpec spec;
  spec.program = "/usr/bin/prlimit";
  spec.args = {"--nofile=1024:1024",
               launcher_binary().string(),
               "--url",
               game.url(),
               "--server-port",
               "0",
               "--bundle-file",
               bundle.string(),
               "--poll-interval",
               "0.5",
               "--attach",
               "--debug-port",
               std::to_string(debug_port)};
  // The update check is refused at once: the run reports it and goes on.
  spec.env["PALVORN_UPDATE_MANIFEST_URL"] =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
  LauncherProcess launcher(spec);
  ASSERT_TRUE(launcher.wait_for_stdout("Press Enter to open another Minibia client.", 30))
      << launcher.out_so_far() << launcher.err_so_far();
  ASSERT_EQ(open_files_limits(launcher.pid()), "1024 1024");
  const auto first = browser::list_minibia_targets(debug_port, game.url());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(wait_in_page(first[0], INJECTED, 10));
  const std::string origin =
      evaluate_in_page(first[0], "window.__PALVORN_CONTROLLER_ORIGIN__").get<std::string>();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, 1400u) << "the test needs 1400 descriptors of its own";

  const int port = port_of(origin);
  auto one_byte = [port] {
    auto c = std::make_unique<RawConnection>(port);
    c->send_all("G");
    return c;
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 1100; ++i) held.push_back(one_byte());
  std::size_t reopened = 0;
  auto reopen_closed = [&] {
    for (auto& c : held) {
      bool timed_out = false;
      c->read_all(0, &timed_out);
      if (timed_out) continue;
      c = one_byte();
      ++reopened;
    }
  };
  const std::string probe_request =
      "GET " + prefix_of(origin) +
      "/palvorn/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
      "\r\nOrigin: " + game.server().origin() + "\r\n\r\n";
  browser::create_target(debug_port, game.url("?pwa=1&second"));
  bool second_injected = false;
  for (int round = 0; round < 20; ++round) {
    reopen_closed();
    const RawAnswer health = parse_raw_answer(raw_exchange(port, probe_request, 10));
    EXPECT_EQ(health.status, 200) << "round " << round;
    if (!second_injected) {
      for (const auto& page : browser::list_minibia_targets(debug_port, game.url())) {
        if (page.id != first[0].id) second_injected = evaluate_in_page(page, INJECTED) == true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(second_injected) << launcher.err_so_far();
  EXPECT_GT(reopened, 0u) << "the server closed connections to make room";
  held.clear();
  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

}  // namespace
}  // namespace palvorn::test_support
