// Development mode's server stage against real peers: loopback HTTP servers that answer the
// health route right or wrong, the local server, ports held by a listener, and real Bun
// running `bun run dev` in small project folders made for each case.
#include "launcher/server/dev_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/socket.h"
#include "launcher/server/dev_port.h"
#include "launcher/server/server.h"
#include "tests/support/error_of.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/loopback_pair_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server::dev {
namespace {

namespace fs = std::filesystem;
using test_support::AddressPlay;
using test_support::HttpTestServer;
using test_support::Loopback;
using test_support::LoopbackPairServer;
using test_support::TempDir;

const fs::path BUN = fs::path(PALVORN_SOURCE_DIR) / "node_modules/.bin/bun";

// Starts real processes and remembers what it was asked to start.
struct RecordingLauncher : platform::ProcessLauncher {
  std::unique_ptr<platform::Process> start(const platform::ProcessSpec& spec) override {
    specs.push_back(spec);
    auto child = platform::real_process_launcher().start(spec);
    pids.push_back(child->pid());
    return child;
  }
  std::vector<platform::ProcessSpec> specs;
  std::vector<int> pids;
};

// A project folder whose package.json has `dev_script` as its "dev" script.
struct Project {
  explicit Project(const std::string& dev_script) {
    dir.write_file("package.json", net::Json{{"scripts", {{"dev", dev_script}}}}.dump());
  }
  TempDir dir{"palvorn-dev-project"};
};

DevServerSettings settings_in(const Project& project, int port, RecordingLauncher& launcher) {
  DevServerSettings settings;
  settings.port = port;
  settings.game_url = "http://127.0.0.1:9/play?pwa=1";
  settings.root = project.dir.path();
  settings.command = {BUN.string(), "run", "dev"};
  settings.start_timeout = std::chrono::seconds(2);
  settings.http.user_agent = "PalVorn/test";
  settings.launcher = &launcher;
  return settings;
}

using test_support::eventually;

bool process_gone(int pid) {
  // A zombie has ended too; only a live process still has a state other than Z.
  const std::string stat =
      test_support::read_file_or_empty(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// start_server with its standard output captured; the capture ends however the start ends, so
// that a failure is reported instead of lost in the capture.
std::unique_ptr<platform::Process> start_capturing(const DevServerSettings& settings,
                                                   std::string& out) {
  testing::internal::CaptureStdout();
  try {
    auto child = start_server(settings);
    out = testing::internal::GetCapturedStdout();
    return child;
  } catch (...) {
    out = testing::internal::GetCapturedStdout();
    throw;
  }
}

std::string health_answer(int status, const std::string& body,
                          const std::string& type = "application/json") {
  return test_support::raw_response(status, type, body);
}

const std::string PALVORN_HEALTH =
    health_answer(200, R"({"app": "palvorn", "mode": "development"})");

// Both loopback addresses answering `answer` on the health route.
AddressPlay health_play(const std::string& answer) {
  return AddressPlay::answering({{"/palvorn/health", answer}});
}

TEST(DevServerHealth, OnlyAJsonObjectWithAppPalvornPasses) {
  struct Case {
    const char* name;
    std::string answer;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the development server's answer", PALVORN_HEALTH, true},
      {"another app", health_answer(200, R"({"app": "other"})"), false},
      {"app not text", health_answer(200, R"({"app": ["palvorn"]})"), false},
      {"no app", health_answer(200, R"({"mode": "development"})"), false},
      {"an array", health_answer(200, R"(["palvorn"])"), false},
      {"a text", health_answer(200, R"("palvorn")"), false},
      {"not JSON", health_answer(200, "palvorn", "text/plain"), false},
      {"an error status", health_answer(500, R"({"app": "palvorn"})"), false},
  };
  for (const auto& c : cases) {
    LoopbackPairServer server(health_play(c.answer), health_play(c.answer));
    net::HttpSettings http;
    http.user_agent = "PalVorn/9.9.9";
    EXPECT_EQ(is_palvorn_server(server.port(), http), c.expected) << c.name;
    // The probe names the launcher and the server as the page does, and sends no Origin: the
    // route answers without one. A failed first address may leave the second unasked.
    for (const Loopback address : {Loopback::IPV4, Loopback::IPV6}) {
      const auto requests = server.requests(address);
      if (address == Loopback::IPV6 && (!c.expected || !server.ipv6_held())) continue;
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0].path, "/palvorn/health");
      EXPECT_EQ(requests[0].header("User-Agent"), "PalVorn/9.9.9");
      EXPECT_FALSE(requests[0].has_header("Origin"));
      EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(server.port()));
    }
  }
  EXPECT_FALSE(is_palvorn_server(test_support::unused_loopback_port(), {}));
}

// The page reaches the server as localhost, [::1] first. A server counts as running only when
// both loopback addresses answer as Palvorn: the health answer is public, so a program that
// holds the other address can give it as well as the server does.
TEST(DevServerHealth, BothLoopbackAddressesMustAnswerAsPalvorn) {
  struct Case {
    const char* name;
    AddressPlay ipv4, ipv6;
  };
  const Case cases[] = {
      {"[::1] alone answers as Palvorn", AddressPlay::absent(), health_play(PALVORN_HEALTH)},
      {"127.0.0.1 answers another app, [::1] as Palvorn",
       health_play(health_answer(200, R"({"app": "other"})")), health_play(PALVORN_HEALTH)},
      {"127.0.0.1 alone answers as Palvorn, [::1] is free for anyone", health_play(PALVORN_HEALTH),
       AddressPlay::absent()},
      {"[::1] answers another app", health_play(PALVORN_HEALTH),
       health_play(health_answer(200, R"({"app": "other"})"))},
      {"[::1] held without an answer", health_play(PALVORN_HEALTH), AddressPlay::silent()},
  };
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this system has no [::1]";
  for (const auto& c : cases) {
    LoopbackPairServer server(c.ipv4, c.ipv6);
    EXPECT_FALSE(is_palvorn_server(server.port(), {})) << c.name;
  }
}

TEST(DevServerHealth, TheLocalServerNeverPasses) {
  test_support::ScopedHome home;
  TempDir dir;
  auto local = std::make_unique<EmbeddedPalvornServer>(0, dir.write_file("bundle.js", "1;\n"), "",
                                                       "", update::UpdateStatus{});
  local->start();
  EXPECT_FALSE(is_palvorn_server(local->port, {}));
  local->stop();
}

// npm's `.cmd` shim of Bun on Windows cannot be started by CreateProcessW; the bun.exe of the
// same install is started in its place, and only that shim is replaced.
TEST(DevServerProgram, NpmsCmdShimGivesWayToTheRealBunExe) {
  TempDir project("palvorn-dev-bun");
  const fs::path bin = project.path() / "node_modules" / ".bin";
  const fs::path real = project.write_file("node_modules/bun/bin/bun.exe", "MZ");
  project.write_file("node_modules/.bin/bun.cmd", "@echo off");
  const fs::path upper_real = project.write_file("upper/bun/bin/bun.exe", "MZ");
  project.write_file("upper/.bin/bun.CMD", "@echo off");
  project.write_file("elsewhere/.bin/bun.cmd", "@echo off");
  project.write_file("other/bun.cmd", "@echo off");
  struct Case {
    const char* name;
    fs::path found;
    fs::path started;
  };
  const Case cases[] = {
      {"the shim of an install with bun.exe", bin / "bun.cmd", real},
      {"the extension in any case", project.path() / "upper/.bin/bun.CMD", upper_real},
      {"a shim whose install has no bun.exe", project.path() / "elsewhere/.bin/bun.cmd",
       project.path() / "elsewhere/.bin/bun.cmd"},
      {"a .cmd outside a .bin folder", project.path() / "other/bun.cmd",
       project.path() / "other/bun.cmd"},
      {"bun.exe on PATH", real, real},
      {"a POSIX Bun", "/usr/local/bin/bun", "/usr/local/bin/bun"},
  };
  for (const auto& c : cases) EXPECT_EQ(runnable_bun(c.found), c.started) << c.name;
}

// A listener on either loopback address holds the port: the page, told localhost, would reach
// a program on [::1] first.
TEST(DevServerPort, BindableOnlyWhileNothingListensOnEitherLoopbackAddress) {
  struct Case {
    const char* name;
    AddressPlay ipv4, ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressPlay::silent(), AddressPlay::absent()},
      {"[::1]", AddressPlay::absent(), AddressPlay::silent()},
      {"both", AddressPlay::silent(), AddressPlay::silent()},
  };
  for (const auto& c : cases) {
    int held = 0;
    {
      LoopbackPairServer holder(c.ipv4, c.ipv6);
      held = holder.port();
      if (c.ipv4.kind == AddressPlay::Kind::ABSENT && !holder.ipv6_held()) continue;  // no [::1]
      EXPECT_FALSE(can_bind_port(held)) << c.name;
    }
    EXPECT_TRUE(can_bind_port(held)) << c.name;
  }
  EXPECT_TRUE(can_bind_port(test_support::unused_loopback_port()));
}

TEST(DevServerStart, AServerThatAlreadyAnswersIsUsedAndNothingStarts) {
  LoopbackPairServer running(health_play(PALVORN_HEALTH), health_play(PALVORN_HEALTH));
  Project project("exit 1");
  RecordingLauncher launcher;
  std::string out;
  auto child = start_capturing(settings_in(project, running.port(), launcher), out);
  EXPECT_EQ(out, "Palvorn server already running on http://localhost:" +
                     std::to_string(running.port()) + "\n");
  EXPECT_EQ(child, nullptr);
  EXPECT_TRUE(launcher.specs.empty());
}

TEST(DevServerStart, AServerOfAnotherUserIsNotUsed) {
  LoopbackPairServer posing(health_play(PALVORN_HEALTH), health_play(PALVORN_HEALTH));
  Project project("exit 1");
  struct Case {
    const char* name;
    ListenerOwnerLookup lookup;
  };
  const Case cases[] = {
      {"another user on both addresses",
       [](platform::LoopbackHost, int) { return platform::ListenerOwner::OTHER_USER; }},
      {"another user on [::1]",
       [](platform::LoopbackHost host, int) {
         return host == platform::LoopbackHost::IPV6 ? platform::ListenerOwner::OTHER_USER
                                                     : platform::ListenerOwner::OWN_USER;
       }},
      {"an owner the system cannot tell",
       [](platform::LoopbackHost, int) { return platform::ListenerOwner::UNKNOWN; }},
  };
  for (const auto& c : cases) {
    RecordingLauncher launcher;
    DevServerSettings settings = settings_in(project, posing.port(), launcher);
    settings.listener_owner = c.lookup;
    EXPECT_EQ(test_support::error_of([&] { start_server(settings); }),
              "Port " + std::to_string(posing.port()) +
                  " is already in use by something that is not Palvorn.")
        << c.name;
    EXPECT_TRUE(launcher.specs.empty()) << c.name;
  }
}

TEST(DevServerStart, RefusalsStartNothing) {
  Project project("exit 1");
  platform::Socket holder = platform::listen_tcp("127.0.0.1", 0);
  HttpTestServer foreign;  // answers 404 on the health route
  // Programs on [::1] alone, where the page looks first: one that never answers, and one that
  // answers the health route as Palvorn and would serve the page a loader of its own.
  LoopbackPairServer silent_v6(AddressPlay::absent(), AddressPlay::silent());
  LoopbackPairServer posing_v6(AddressPlay::absent(), health_play(PALVORN_HEALTH));
  // A Palvorn server on 127.0.0.1 alone leaves [::1] to anyone: it is not taken as running.
  LoopbackPairServer v4_only(health_play(PALVORN_HEALTH), AddressPlay::absent());
  struct Case {
    const char* name;
    int port;
    std::vector<std::string> command;
    std::string message;
  };
  const int free_port = test_support::unused_loopback_port();
  const auto in_use = [](int port) {
    return "Port " + std::to_string(port) + " is already in use by something that is not Palvorn.";
  };
  const std::vector<Case> cases = {
      {"a listener that never answers",
       holder.local_port(),
       {BUN.string(), "run", "dev"},
       in_use(holder.local_port())},
      {"an HTTP server without the health route",
       foreign.port(),
       {BUN.string(), "run", "dev"},
       in_use(foreign.port())},
      {"a listener on [::1] that never answers",
       silent_v6.port(),
       {BUN.string(), "run", "dev"},
       in_use(silent_v6.port())},
      {"a program on [::1] that answers as Palvorn",
       posing_v6.port(),
       {BUN.string(), "run", "dev"},
       in_use(posing_v6.port())},
      {"a Palvorn server on 127.0.0.1 alone",
       v4_only.port(),
       {BUN.string(), "run", "dev"},
       in_use(v4_only.port())},
      {"no Bun",
       free_port,
       {"palvorn-test-no-such-bun", "run", "dev"},
       "Bun was not found in PATH. Install Bun or start the server manually with `bun run dev`."},
  };
  const bool ipv6 = silent_v6.ipv6_held() && posing_v6.ipv6_held();
  for (const auto& c : cases) {
    if (!ipv6 && (c.port == silent_v6.port() || c.port == posing_v6.port())) continue;
    RecordingLauncher launcher;
    DevServerSettings settings = settings_in(project, c.port, launcher);
    settings.command = c.command;
    EXPECT_EQ(test_support::error_of([&] { start_server(settings); }), c.message) << c.name;
    EXPECT_TRUE(launcher.specs.empty()) << c.name;
  }
}

TEST(DevServerStart, AChildThatEndsAtOnceIsWaitedForAndItsOutputQuoted) {
  Project project("echo no server in this project; exit 3");
  RecordingLauncher launcher;
  const int port = test_support::unused_loopback_port();
  const auto started = std::chrono::steady_clock::now();
  const std::string message =
      test_support::error_of([&] { start_server(settings_in(project, port, launcher)); });
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 2.0);
  const std::string head = "Palvorn server did not start on port " + std::to_string(port) + ".\n";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  EXPECT_NE(message.find("no server in this project\n"), std::string::npos) << message;
  EXPECT_NE(message.find("error: script \"dev\" exited with code 3"), std::string::npos) << message;

  // The child ran as the data model says: in the project, with PORT and the game URL.
  ASSERT_EQ(launcher.specs.size(), 1u);
  const auto& spec = launcher.specs[0];
  EXPECT_EQ(spec.argv, (std::vector<std::string>{BUN.string(), "run", "dev"}));
  EXPECT_EQ(spec.cwd, project.dir.path());
  EXPECT_EQ(spec.env, (std::map<std::string, std::string>{
                          {"PALVORN_GAME_URL", "http://127.0.0.1:9/play?pwa=1"},
                          {"PORT", std::to_string(port)}}));
}

TEST(DevServerStart, TheQuotedOutputStopsAtTwoThousandCharacters) {
  // Two-byte characters, so that a cut by bytes would show: 3000 of them, after Bun's own line.
  Project project("printf 'é%.0s' $(seq 3000); exit 1");
  RecordingLauncher launcher;
  DevServerSettings settings = settings_in(project, test_support::unused_loopback_port(), launcher);
  settings.start_timeout = std::chrono::seconds(1);
  const std::string message = test_support::error_of([&] { start_server(settings); });
  const std::string quoted = message.substr(message.find('\n') + 1);
  std::size_t characters = 0;
  for (unsigned char c : quoted) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, MAX_QUOTED_OUTPUT);
  EXPECT_EQ(quoted.substr(quoted.size() - 2), "é");
}

TEST(DevServerStart, AStartedServerKeepsWritingAndEndsWithItsChildren) {
  // The health server runs in a grandchild of `bun run`; after the start the script writes
  // far more than a pipe holds, then leaves a mark.
  Project project("'" + BUN.string() +
                  "' health.ts & while [ ! -f go ]; do sleep 0.05; done; "
                  "head -c 4000000 /dev/zero && touch wrote; wait");
  project.dir.write_file("health.ts", R"(
for (const hostname of ["127.0.0.1", "::1"]) {
  Bun.serve({ hostname, port: Number(process.env.PORT), fetch: () =>
    Response.json({ app: "palvorn", gameUrl: process.env.PALVORN_GAME_URL }) });
}
)");
  RecordingLauncher launcher;
  const int port = test_support::unused_loopback_port();
  DevServerSettings settings = settings_in(project, port, launcher);
  settings.start_timeout = std::chrono::seconds(15);
  std::string out;
  std::unique_ptr<platform::Process> child;
  ASSERT_NO_THROW(child = start_capturing(settings, out)) << out;
  EXPECT_EQ(out, "Started Palvorn server on http://localhost:" + std::to_string(port) + "\n");
  ASSERT_NE(child, nullptr);

  project.dir.write_file("go", "");
  EXPECT_TRUE(eventually([&] { return fs::exists(project.dir / "wrote"); }, 20))
      << "the child stalled on its output";
  EXPECT_TRUE(child->running());

  child->terminate();
  EXPECT_TRUE(eventually([&] { return can_bind_port(port); }, 10))
      << "the health server outlived its runner";
  EXPECT_TRUE(eventually([&] { return !child->running(); }, 10));
}

TEST(DevServerStart, AnInterruptDuringTheWaitEndsTheChild) {
  Project project("sleep 30 & echo $! > sleeper.pid; wait");
  RecordingLauncher launcher;
  DevServerSettings settings = settings_in(project, test_support::unused_loopback_port(), launcher);
  settings.start_timeout = std::chrono::seconds(20);
  std::thread interrupter([&] {
    eventually([&] { return fs::exists(project.dir / "sleeper.pid"); }, 10);
    platform::request_interrupt();
  });
  EXPECT_THROW(start_server(settings), Interrupted);
  interrupter.join();
  platform::clear_interrupt();
  const int sleeper = std::stoi(project.dir.read_file("sleeper.pid"));
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); }, 10));
}

}  // namespace
}  // namespace palvorn::server::dev
