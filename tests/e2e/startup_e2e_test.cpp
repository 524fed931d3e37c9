// The real launcher binary, unpackaged: help, usage errors, the controller lock and interrupts
// during the final wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/config/cli.h"
#include "launcher/startup/controller_lock.h"
#include "tests/support/address_space.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

const char ALREADY_RUNNING[] =
    "Palvorn controller is already running. It will auto-inject new Minibia PWA instances.\n";

// An update manifest URL on which nothing listens: the unpackaged update check fails at once,
// says so on standard error and lets the run go on.
std::string unreachable_manifest_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
}

// What a run needs to get as far as it can without leaving the machine: an unreachable update
// manifest, a server port of the system's choosing (with --no-server: the port of a stand-in
// for a local server that already runs) and, for the browser stage, headless
// Chromium through the test wrapper on a private profile, opening a stand-in game page.
// Browsers that the launcher started outlive it; they are killed with this object.
class LocalRun {
 public:
  LocalRun() : profile_("palvorn-profile") {
    game_.route("/play", TestResponse::text(200, "<!doctype html><title>Minibia</title><p>game</p>",
                                            "text/html; charset=utf-8"));
    // Stands in for a local server that is already running, for runs with --no-server.
    TestResponse bundle = TestResponse::text(200, "window.__PALVORN_RUNTIME_READY__ = true;\n",
                                             "text/javascript; charset=utf-8");
    bundle.headers = {{"Access-Control-Allow-Origin", "*"}};
    running_server_.route("/palvorn.production.js", bundle);
    make_public(game_.port());  // as public as the real game
  }
  ~LocalRun() { kill_processes_mentioning(profile_.path().string()); }
  LocalRun(const LocalRun&) = delete;
  LocalRun& operator=(const LocalRun&) = delete;

  LaunchSpec spec(const std::vector<std::string>& extra) const {
    LaunchSpec spec;
    spec.args = {"--update-manifest-url",
                 unreachable_manifest_url(),
                 "--server-port",
                 "0",
                 "--url",
                 game_.url("/play"),
                 "--profile",
                 profile_.path().string()};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), "--no-server") != extra.end()) {
      spec.args.push_back("--server-port");
      spec.args.push_back(std::to_string(running_server_.port()));
    }
    spec.env["CHROME_PATH"] =
        (fs::path(PALVORN_SOURCE_DIR) / "tests/support/chromium_wrapper.sh").string();
    return spec;
  }

 private:
  HttpTestServer game_;
  HttpTestServer running_server_;
  TempDir profile_;
};

// True when `out` ends with whole lines `tail` (which starts with a line feed). The start-up
// sequence's own lines come last on standard output; the update check may write a note before.
bool ends_with(const std::string& out, const std::string& tail) {
  const std::string text = "\n" + out;
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool log_folders_exist(const fs::path& home, const fs::path& local) {
  return fs::exists(home / ".palvorn") || fs::exists(local / "Palvorn");
}

TEST(StartupCommandLineE2e, HelpPrintsEveryOptionAndExitsZero) {
  TempDir dir("palvorn-e2e");
  LaunchSpec spec;
  spec.args = {"--help"};
  spec.home = dir / "home";
  fs::create_directories(spec.home);
  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, config::help_text());
  EXPECT_EQ(result.out.rfind("usage: palvorn", 0), 0u);
  EXPECT_NE(result.out.find("Start Palvorn and inject it into a Chrome tab for production use."),
            std::string::npos);
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--url URL", "Game URL to open before injecting. Defaults to https://"},
      {"--server-port SERVER_PORT", "Local Palvorn server port."},
      {"--debug-port DEBUG_PORT", "Chrome remote debugging port."},
      {"--attach",
       "Attach to an already-running Chrome debug session instead of launching Chrome."},
      {"--dev", "Inject the hot-reload loader. Production default injects the bundle once."},
      {"--no-server", "Do not start a local server; assume one is already running."},
      {"--bundle-file BUNDLE_FILE",
       "Production bundle file to serve. Defaults to the embedded bundle in packaged exe "
       "builds."},
      {"--api-url API_URL", "Production backend API base URL for authenticated scripts/profiles."},
      {"--update-manifest-url UPDATE_MANIFEST_URL",
       "JSON manifest URL used to check whether this installer is outdated."},
      {"--tab", "Open Minibia as a normal browser tab instead of a PWA-style app window."},
      {"--once", "Inject once and exit instead of watching for additional Minibia PWA instances."},
      {"--poll-interval POLL_INTERVAL", "Seconds between Minibia PWA target scans."},
      {"--profile PROFILE", "Chrome profile directory used when launching Chrome."},
  };
  for (const auto& [option, help] : options) {
    EXPECT_NE(result.out.find("  " + option), std::string::npos) << option;
    EXPECT_NE(result.out.find(help), std::string::npos) << help;
  }
  EXPECT_FALSE(fs::exists(spec.home / ".palvorn"));
}

TEST(StartupCommandLineE2e, UsageErrorsExitTwoWithoutAReport) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--u", "x"},  // ambiguous: --url, --update-manifest-url
      {"--url"},     // no value
      {"--server-port", "abc"},
      {"stray"},
      {"--poll-interval", "soon"},
      {"--once=yes"},
  };
  for (const auto& args : cases) {
    TempDir dir("palvorn-e2e");
    LaunchSpec spec;
    spec.args = args;
    spec.home = dir / "home";
    spec.env["LOCALAPPDATA"] = (dir / "local").string();
    fs::create_directories(spec.home);
    const RunResult result = run_binary(spec);
    const std::string what = args.front();
    EXPECT_EQ(result.status, 2) << what;
    EXPECT_EQ(result.out, "") << what;
    ASSERT_EQ(result.err.rfind(config::usage_text(), 0), 0u) << what << ": " << result.err;
    const std::string rest = result.err.substr(config::usage_text().size());
    EXPECT_EQ(rest.rfind("palvorn: error: ", 0), 0u) << what << ": " << result.err;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one error line: " << result.err;
    EXPECT_EQ(result.err.find("PalVorn could not start"), std::string::npos) << what;
    EXPECT_FALSE(log_folders_exist(spec.home, dir / "local")) << what;
  }
}

TEST(StartupE2e, RunWithoutServerEndsAfterTheRunningLine) {
  LocalRun local;
  const RunResult result = run_binary(local.spec({"--once", "--no-server"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ends_with(result.out, "\nPalVorn running 0.0.0.\n")) << result.out;
}

// The lock tests bind 127.0.0.1:32100 and so share one resource lock under ctest.
TEST(StartupControllerLockE2e, AnyListenerOnTheLockPortEndsTheRunAtOnce) {
  auto other = startup::acquire_controller_lock();  // "any program" holding the port
  ASSERT_TRUE(other.has_value());
  LocalRun local;
  const RunResult result = run_binary(local.spec({}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ends_with(result.out, std::string("\n") + ALREADY_RUNNING)) << result.out;
  EXPECT_EQ(result.out.find("PalVorn running"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("PalVorn could not start"), std::string::npos) << result.err;

  // With --once the lock is not looked at and the run goes on.
  const RunResult once = run_binary(local.spec({"--once", "--no-server"}));
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(ends_with(once.out, "\nPalVorn running 0.0.0.\n")) << once.out;
  EXPECT_EQ(once.out.find(ALREADY_RUNNING), std::string::npos) << once.out;
}

TEST(StartupControllerLockE2e, InterruptWhileWaitingEndsWithinASecondAndFreesTheLock) {
  struct Case {
    const char* what;
    int signal_number;
    bool once;  // with --once the run waits in the final wait, without the lock
  };
  const Case cases[] = {
      {"SIGINT while watching", SIGINT, false},
      {"SIGTERM while watching", SIGTERM, false},
      {"SIGINT in the final wait after --once", SIGINT, true},
  };
  for (const Case& c : cases) {
    LocalRun local;
    LauncherProcess first(
        local.spec(c.once ? std::vector<std::string>{"--once"} : std::vector<std::string>{}));
    ASSERT_TRUE(first.wait_for_stdout("PalVorn running 0.0.0.\n", 60))
        << c.what << "\n"
        << first.out_so_far() << first.err_so_far();

    if (!c.once) {
      // While it waits it holds the lock: a second launcher gives way and leaves it alone.
      EXPECT_FALSE(startup::acquire_controller_lock().has_value()) << c.what;
      const RunResult second = run_binary(local.spec({}));
      EXPECT_EQ(second.status, 0) << c.what;
      EXPECT_TRUE(ends_with(second.out, std::string("\n") + ALREADY_RUNNING)) << second.out;
    }

    const auto sent = std::chrono::steady_clock::now();
    first.send_signal(c.signal_number);
    const RunResult result = first.wait(10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_FALSE(result.timed_out) << c.what;
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_LT(seconds, 1.0) << c.what;
    EXPECT_EQ(result.err.find("PalVorn could not start"), std::string::npos) << result.err;

    // The next launcher takes the lock at once.
    EXPECT_TRUE(startup::acquire_controller_lock().has_value()) << c.what;
  }
}

}  // namespace
}  // namespace palvorn::test_support
