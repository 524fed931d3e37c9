// Development mode end to end: the real launcher binary with --dev against the real
// development server on Bun and a real headless Chromium showing the stand-in game. It uses a
// server that already answers and leaves it alone, refuses a port that something else holds
// and a PATH without Bun, waits out a server that does not start, and otherwise starts
// `bun run dev`, stays while it runs and ends it on an interrupt. In the page, the injected
// loader runs the sample bundle and swaps in each saved edit without reloading the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/browser/page_targets.h"
#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"
#include "launcher/platform/process.h"
#include "launcher/platform/socket.h"
#include "launcher/server/dev_port.h"
#include "launcher/server/dev_server.h"
#include "launcher/server/server.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/loopback_pair_server.h"
#include "tests/support/page_eval.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path SOURCE_DIR = PALVORN_SOURCE_DIR;
const fs::path BUN_DIR = SOURCE_DIR / "node_modules/.bin";
const std::string SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin";
const std::string SAMPLE_SHOWN = "\"Palvorn active \" + version";

std::string port_text(int port) { return std::to_string(port); }

bool answers_health(int port) { return server::dev::is_palvorn_server(port, {}); }

// The children of `pid`, from /proc.
std::vector<int> children_of(int pid) {
  std::vector<int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file_or_empty(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// True while `pid` runs (a zombie has ended).
bool alive(int pid) {
  const std::string stat = read_file_or_empty(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Ends every process whose environment names `variable`: the development servers of a test
// that failed before its launcher could end them (they run in process groups of their own).
void end_processes_with(const std::string& variable) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_file_or_empty(entry.path() / "environ");
    const std::string wanted = variable + '\0';
    if (environment.rfind(wanted, 0) == 0 || environment.find('\0' + wanted) != std::string::npos) {
      ::kill(std::stoi(name), SIGTERM);
    }
  }
}

// What every --dev run here has: the stand-in game in headless Chromium (attached to, so the
// launcher starts no browser; runs that fail before the browser stage go without), an
// unreachable update manifest, a bundle source of its own (a copy of the sample bundle, which
// a started server serves and watches) and a server port.
class DevRun {
 public:
  explicit DevRun(bool with_browser = true) : port_(stable_loopback_port()) {
    if (with_browser) chromium_ = std::make_unique<HeadlessChromium>(std::vector{game_.url()});
    source_ = work_.write_file("bundle/palvorn.production.js",
                               read_file_or_empty(SOURCE_DIR / "dist/palvorn.production.js"));
  }
  ~DevRun() { end_processes_with("PALVORN_BUNDLE_SOURCE=" + source_.string()); }
  DevRun(const DevRun&) = delete;
  DevRun& operator=(const DevRun&) = delete;

  int port() const { return port_; }
  std::string game_url() const { return game_.url(); }
  const fs::path& source() const { return source_; }

  LaunchSpec spec(const std::vector<std::string>& extra = {}) const {
    const int debug_port = chromium_ ? chromium_->debug_port() : unused_loopback_port();
    LaunchSpec spec;
    spec.args = {"--dev",
                 "--once",
                 "--attach",
                 "--debug-port",
                 std::to_string(debug_port),
                 "--url",
                 game_.url(),
                 "--server-port",
                 port_text(port_),
                 "--update-manifest-url",
                 "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env["PATH"] = BUN_DIR.string() + ":" + SYSTEM_PATH;
    spec.env["PALVORN_BUNDLE_SOURCE"] = source_.string();
    return spec;
  }

  // A development server started by hand, as a bundle author would, on this run's port.
  std::unique_ptr<platform::Process> start_dev_server_by_hand() const {
    platform::ProcessSpec spec;
    spec.argv = {(BUN_DIR / "bun").string(), "run", "dev"};
    spec.cwd = SOURCE_DIR;
    spec.env = {{"PORT", port_text(port_)},
                {"PALVORN_GAME_URL", game_.url()},
                {"PALVORN_BUNDLE_SOURCE", source_.string()}};
    spec.output = platform::ProcessOutput::DISCARD;
    spec.end_tree = true;
    auto child = platform::start_process(spec);
    if (!eventually([&] { return answers_health(port_); }, 20)) {
      child->terminate();
      throw std::runtime_error("the development server did not start");
    }
    return child;
  }

  browser::PageTarget page() const {
    return browser::find_tab(chromium_->debug_port(), game_.url());
  }

 private:
  GamePage game_;
  std::unique_ptr<HeadlessChromium> chromium_;
  TempDir work_{"palvorn-dev-run"};
  fs::path source_;
  int port_;
};

std::string loader_line(const std::string& game_url) {
  return "Palvorn dev hot-reload loader injected: " + game_url + "\n";
}

TEST(DevModeE2e, AServerThatAlreadyAnswersIsUsedAndLeftRunning) {
  DevRun run;
  auto by_hand = run.start_dev_server_by_hand();
  const std::string already =
      "Palvorn server already running on http://localhost:" + port_text(run.port()) + "\n";

  RunResult result = run_binary(run.spec());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(already + loader_line(run.game_url()) + "PalVorn running " +
                            config::version_of(config::load_packaged_config()) + ".\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Started Palvorn server"), std::string::npos) << result.out;
  // --once ends right after the running line: no child of its own to wait for.
  EXPECT_LT(result.seconds, 20) << result.out;

  // --no-server neither probes nor uses the server: the page still loads the loader from it.
  result = run_binary(run.spec({"--no-server"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find("Palvorn server"), std::string::npos) << result.out;

  EXPECT_TRUE(by_hand->running());
  EXPECT_TRUE(answers_health(run.port()));
  by_hand->terminate();
}

TEST(DevModeE2e, NoServerAndDevProbeNothing) {
  DevRun run;
  // Stands in for a development server that a bundle author started; it records requests.
  HttpTestServer stand_in;
  stand_in.route("/palvorn/health", TestResponse::json(200, R"({"app": "palvorn"})"));
  TestResponse loader = TestResponse::text(200, "window.__STAND_IN_LOADER__ = true;\n",
                                           "text/javascript; charset=utf-8");
  loader.headers = {{"Access-Control-Allow-Origin", "*"}};
  stand_in.route("/loader.js", loader);
  LaunchSpec spec = run.spec({"--no-server", "--server-port", std::to_string(stand_in.port())});

  RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(stand_in.requests_to("/palvorn/health").empty());
  EXPECT_EQ(stand_in.requests_to("/loader.js").size(), 1u);
  EXPECT_EQ(result.out.find("Palvorn server"), std::string::npos) << result.out;
}

// A stand-in `bun` that only records that it ran, for runs that must start nothing.
fs::path recording_bun(const TempDir& dir) {
  const fs::path bun = dir.write_file("bin/bun", "#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 30\n");
  fs::permissions(bun, fs::perms::owner_all);
  return bun;
}

TEST(DevModeE2e, APortHeldBySomethingElseFailsAndStartsNothing) {
  DevRun run(false);
  TempDir dir;
  const fs::path bun = recording_bun(dir);
  test_support::ScopedHome home;  // the local server's logos come from the tree, its files here
  platform::Socket silent = platform::listen_tcp("127.0.0.1", 0);
  server::EmbeddedPalvornServer local(0, dir.write_file("bundle.js", "1;\n"), "", "",
                                      update::UpdateStatus{});
  local.start();
  struct Case {
    const char* name;
    int port;
  };
  for (const Case& c : {Case{"a listener that never answers", silent.local_port()},
                        Case{"the local server", local.port}}) {
    LaunchSpec spec = run.spec({"--server-port", port_text(c.port)});
    spec.env["PATH"] = bun.parent_path().string() + ":" + SYSTEM_PATH;
    const RunResult result = run_binary(spec);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find("PalVorn could not start: Port " + port_text(c.port) +
                              " is already in use by something that is not Palvorn.\n"),
              std::string::npos)
        << c.name << ": " << result.err;
    EXPECT_FALSE(fs::exists(bun.string() + ".ran")) << c.name;
    EXPECT_EQ(result.out.find("PalVorn running"), std::string::npos) << c.name;
  }
  local.stop();
}

// The page is told localhost and tries [::1] first. A program that holds [::1] of the port
// before the launcher starts (another user's, say) must never serve the page its loader: the
// run refuses the port as one in use, also when that program answers the health route as
// Palvorn does, and starts nothing.
TEST(DevModeChromiumE2e, AProgramOnIpv6LoopbackFirstIsRefusedAndServesThePageNothing) {
  DevRun run;
  TempDir dir;
  const fs::path bun = recording_bun(dir);
  std::string loader =
      raw_response(200, "text/javascript; charset=utf-8", "window.__FOREIGN_LOADER__ = true;\n",
                   {{"Access-Control-Allow-Origin", "*"}});
  struct Case {
    const char* name;
    AddressPlay ipv6;
  };
  const Case cases[] = {
      {"it answers as Palvorn",
       AddressPlay::answering(
           {{"/palvorn/health", raw_response(200, "application/json", R"({"app": "palvorn"})")},
            {"/loader.js", loader}})},
      {"it never answers", AddressPlay::silent()},
  };
  for (const Case& c : cases) {
    LoopbackPairServer squatter(AddressPlay::absent(), c.ipv6);
    if (!squatter.ipv6_held()) GTEST_SKIP() << "this system has no [::1]";
    LaunchSpec spec = run.spec({"--server-port", port_text(squatter.port())});
    spec.env["PATH"] = bun.parent_path().string() + ":" + SYSTEM_PATH;
    const RunResult result = run_binary(spec);
    EXPECT_EQ(result.status, 1) << c.name << ": " << result.out;
    EXPECT_NE(result.err.find("PalVorn could not start: Port " + port_text(squatter.port()) +
                              " is already in use by something that is not Palvorn.\n"),
              std::string::npos)
        << c.name << ": " << result.err;
    EXPECT_EQ(result.out.find("Palvorn server"), std::string::npos) << c.name << ": " << result.out;
    EXPECT_FALSE(fs::exists(bun.string() + ".ran")) << c.name;
    std::vector<std::string> asked;
    for (const auto& request : squatter.requests(Loopback::IPV6)) asked.push_back(request.path);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/loader.js"), 0) << c.name;
    EXPECT_EQ(evaluate_in_page(run.page(), "typeof window.__FOREIGN_LOADER__"), "undefined")
        << c.name;
  }
}

TEST(DevModeE2e, APathWithoutBunFails) {
  DevRun run(false);
  LaunchSpec spec = run.spec();
  spec.env["PATH"] = SYSTEM_PATH;
  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("PalVorn could not start: Bun was not found in PATH. Install Bun or "
                            "start the server manually with `bun run dev`.\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(answers_health(run.port()));
}

TEST(DevModeE2e, AProjectWithoutADevScriptIsWaitedForThenQuoted) {
  // The launcher's project root is the parent of its program's folder: a copy of the program
  // in a project whose package.json has no "dev" script.
  DevRun run(false);
  TempDir project("palvorn-dev-project");
  project.write_file("package.json", "{\"name\": \"no-dev-script\"}\n");
  fs::create_directories(project / "build");
  fs::copy_file(launcher_binary(), project / "build/palvorn");
  LaunchSpec spec = run.spec();
  spec.program = project / "build/palvorn";

  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 1);
  EXPECT_GE(result.seconds, std::chrono::duration<double>(server::dev::START_TIMEOUT).count());
  const std::string head = "PalVorn could not start: Palvorn server did not start on port " +
                           port_text(run.port()) + ".\n";
  const auto at = result.err.find(head);
  ASSERT_NE(at, std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Script not found \"dev\"", at), std::string::npos) << result.err;
}

// The bun run process that the launcher started, once it has one.
int started_child(const LauncherProcess& launcher) {
  int child = 0;
  eventually(
      [&] {
        const auto children = children_of(launcher.pid());
        if (children.size() == 1) child = children[0];
        return child != 0;
      },
      20);
  return child;
}

TEST(DevModeE2e, AStartedServerKeepsTheOnceRunUntilItEnds) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  EXPECT_NE(launcher.out_so_far().find("Started Palvorn server on http://localhost:" +
                                       port_text(run.port()) + "\n" + loader_line(run.game_url())),
            std::string::npos)
      << launcher.out_so_far();
  const int child = started_child(launcher);
  ASSERT_NE(child, 0);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(alive(launcher.pid()));
  EXPECT_TRUE(answers_health(run.port()));

  ::kill(-child, SIGTERM);  // the server ends by itself, as if its author stopped it
  const RunResult result = launcher.wait(10);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
}

// Only the runner is killed (as a user's `kill` of the pid that the launcher started would):
// its worker, the real server, must not go on serving for the next --dev run to take over.
TEST(DevModeE2e, AStartedServerWhoseRunnerIsKilledEndsWithTheRun) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  const int runner = started_child(launcher);
  ASSERT_NE(runner, 0);
  ASSERT_TRUE(answers_health(run.port()));
  ASSERT_FALSE(children_of(runner).empty()) << "the runner does its work in a child";

  ::kill(runner, SIGKILL);
  const RunResult result = launcher.wait(10);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(eventually([&] { return server::dev::can_bind_port(run.port()); }, 10))
      << "the runner's worker still holds the port";
  EXPECT_FALSE(answers_health(run.port()));
}

TEST(DevModeE2e, AnInterruptEndsTheStartedServerAndTheRun) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  ASSERT_TRUE(answers_health(run.port()));

  launcher.send_signal(SIGINT);
  const RunResult result = launcher.wait(10);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  // The server, a grandchild of the launcher, is gone with its runner.
  EXPECT_TRUE(eventually([&] { return server::dev::can_bind_port(run.port()); }, 10));
  EXPECT_FALSE(answers_health(run.port()));
}

// The running server's messages reach the launcher's terminal: a syntax error saved into the
// bundle is announced there with its file and line.
TEST(DevModeE2e, ASyntaxErrorSavedIntoTheBundleReachesTheLaunchersTerminalWithItsLine) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();

  std::string source = read_file_or_empty(run.source());
  const auto at = source.find(SAMPLE_SHOWN);
  ASSERT_NE(at, std::string::npos);
  const auto line = std::count(source.begin(), source.begin() + at, '\n') + 1;
  source.replace(at, SAMPLE_SHOWN.size(), "\"Palvorn broken \" + + ) version");
  std::ofstream(run.source(), std::ios::binary | std::ios::trunc) << source;

  const std::string announced = "palvorn.production.js:" + std::to_string(line) + ":";
  EXPECT_TRUE(launcher.wait_for_stderr(announced, 10)) << launcher.err_so_far();
  EXPECT_NE(launcher.err_so_far().find("Bundle error, not loaded (version "), std::string::npos)
      << launcher.err_so_far();
  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

// Without another program on the port, the started server holds both loopback addresses of
// it, so that the page's loader, fetched from localhost, can come from that server alone.
TEST(DevModeChromiumE2e, TheStartedServerHoldsBothLoopbackAddressesAndServesTheLoader) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  using server::dev::BindCheck;
  using server::dev::LoopbackAddress;
  EXPECT_EQ(server::dev::try_bind_loopback(LoopbackAddress::IPV4, run.port()), BindCheck::HELD);
  if (server::dev::has_ipv6_loopback()) {
    EXPECT_EQ(server::dev::try_bind_loopback(LoopbackAddress::IPV6, run.port()), BindCheck::HELD);
  }
  EXPECT_TRUE(answers_health(run.port()));

  const browser::PageTarget page = run.page();
  const std::string version = config::version_of(config::load_packaged_config());
  EXPECT_TRUE(wait_in_page(
      page,
      "document.querySelector('#palvorn-badge')?.textContent === 'Palvorn active " + version + "'",
      10));
  const std::string loaders =
      "JSON.stringify(performance.getEntriesByType('resource').map(e => e.name)"
      ".filter(n => n.includes('/loader.js')).map(n => n.split('?')[0]))";
  EXPECT_EQ(evaluate_in_page(page, loaders),
            Json::array({"http://localhost:" + port_text(run.port()) + "/loader.js"}).dump());

  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

TEST(DevModeChromiumE2e, ASavedEditShowsInThePageWithinASecondWithoutAReload) {
  DevRun run;
  LauncherProcess launcher(run.spec());
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  const browser::PageTarget page = run.page();
  const std::string badges =
      "JSON.stringify([...document.querySelectorAll('#palvorn-badge')].map(e => "
      "e.textContent))";
  const auto shows = [&](const std::string& text) {
    return badges + " === " + Json(Json::array({text}).dump()).dump();
  };
  const std::string version = config::version_of(config::load_packaged_config());
  ASSERT_TRUE(wait_in_page(page, shows("Palvorn active " + version), 10))
      << evaluate_in_page(page, badges);
  EXPECT_EQ(evaluate_in_page(page, "typeof window.__PALVORN_DEV_LOADER__"), "object");
  const Json time_origin = evaluate_in_page(page, "performance.timeOrigin");

  // One line of the source changes, written in place as an editor saves.
  std::string source = read_file_or_empty(run.source());
  const auto at = source.find(SAMPLE_SHOWN);
  ASSERT_NE(at, std::string::npos);
  source.replace(at, SAMPLE_SHOWN.size(), "\"Palvorn edited \" + version");
  std::ofstream(run.source(), std::ios::binary | std::ios::trunc) << source;

  EXPECT_TRUE(wait_in_page(page, shows("Palvorn edited " + version), 1.0))
      << evaluate_in_page(page, badges);
  EXPECT_EQ(evaluate_in_page(page, "performance.timeOrigin"), time_origin);
  EXPECT_EQ(evaluate_in_page(page, "document.querySelectorAll('#palvorn-badge').length"), 1);

  launcher.send_signal(SIGINT);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

}  // namespace
}  // namespace palvorn::test_support
