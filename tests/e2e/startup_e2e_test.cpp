// The real launcher binary, unpackaged: help, usage errors, the controller lock and interrupts
// during the final wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/config/cli.h"
#include "launcher/startup/controller_lock.h"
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

// Arguments for a run that gets as far as it can on this machine without leaving it.
std::vector<std::string> local_run(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--update-manifest-url", unreachable_manifest_url(),
                                   "--server-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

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
  LaunchSpec spec;
  spec.args = local_run({"--once", "--no-server"});
  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ends_with(result.out, "\nPalVorn running 0.0.0.\n")) << result.out;
}

// The lock tests bind 127.0.0.1:32100 and so share one resource lock under ctest.
TEST(StartupControllerLockE2e, AnyListenerOnTheLockPortEndsTheRunAtOnce) {
  auto other = startup::acquire_controller_lock();  // "any program" holding the port
  ASSERT_TRUE(other.has_value());
  LaunchSpec spec;
  spec.args = local_run({});
  const RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ends_with(result.out, std::string("\n") + ALREADY_RUNNING)) << result.out;
  EXPECT_EQ(result.out.find("PalVorn running"), std::string::npos) << result.out;
  EXPECT_EQ(result.err.find("PalVorn could not start"), std::string::npos) << result.err;

  // With --once the lock is not looked at and the run goes on.
  spec.args = local_run({"--once", "--no-server"});
  const RunResult once = run_binary(spec);
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(ends_with(once.out, "\nPalVorn running 0.0.0.\n")) << once.out;
  EXPECT_EQ(once.out.find(ALREADY_RUNNING), std::string::npos) << once.out;
}

TEST(StartupControllerLockE2e, InterruptInTheFinalWaitEndsWithinASecondAndFreesTheLock) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    LaunchSpec spec;
    spec.args = local_run({});
    LauncherProcess first(spec);
    ASSERT_TRUE(first.wait_for_stdout("PalVorn running 0.0.0.\n", 30))
        << first.out_so_far() << first.err_so_far();

    // While it waits it holds the lock: a second launcher gives way and leaves it alone.
    EXPECT_FALSE(startup::acquire_controller_lock().has_value());
    LaunchSpec second_spec;
    second_spec.args = local_run({});
    const RunResult second = run_binary(second_spec);
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(ends_with(second.out, std::string("\n") + ALREADY_RUNNING)) << second.out;

    const auto sent = std::chrono::steady_clock::now();
    first.send_signal(signal_number);
    const RunResult result = first.wait(10);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_LT(seconds, 1.0) << "signal " << signal_number;
    EXPECT_TRUE(ends_with(result.out, "\nPalVorn running 0.0.0.\n")) << result.out;
    EXPECT_EQ(result.err.find("PalVorn could not start"), std::string::npos) << result.err;

    // The next launcher takes the lock at once.
    auto lock = startup::acquire_controller_lock();
    EXPECT_TRUE(lock.has_value()) << "signal " << signal_number;
  }
}

}  // namespace
}  // namespace palvorn::test_support
