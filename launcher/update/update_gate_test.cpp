/*
 * Checks the update gate's decisions through a GateEnvironment whose check, Windows scheduling,
 * opener launcher, output stream and reporter are all scripted or recorded in memory. Table rows
 * go through expect_gate, which builds the environment, runs run_update_gate once and compares the
 * exit status, printed text, refusal and its cause, the opener's argv, whether scheduling was
 * called, and the single check call. The last test runs open_in_browser with the real process
 * launcher against shell scripts put first on PATH.
 */
#include "launcher/update/update_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "launcher/platform/errors.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

// A process whose wait_for answers at once with a fixed status; an absent status means it is still
// running, which is how a row models an opener that has not finished within the wait.
class FinishedProcess : public platform::Process {
 public:
  explicit FinishedProcess(std::optional<int> status) : status_(status) {}
  int pid() const override { return 99; }
  bool running() override { return !status_; }
  int wait() override { return status_.value_or(0); }
  std::optional<int> wait_for(std::chrono::milliseconds) override { return status_; }
  void terminate() override {}
  void kill() override {}
  std::string captured_output() override { return ""; }

 private:
  std::optional<int> status_;
};

// Stands in for the opener: records what would be started and how it ends.
class OpenerLauncher : public platform::ProcessLauncher {
 public:
  // The argv is recorded before the throw, so a row whose opener fails to start still expects that
  // argv in `opened`.
  std::unique_ptr<platform::Process> start(const platform::ProcessSpec& spec) override {
    argv.push_back(spec.argv);
    if (fails_to_start) throw Error("xdg-open: not found");
    return std::make_unique<FinishedProcess>(exit_status);
  }
  std::vector<std::vector<std::string>> argv;
  bool fails_to_start = false;
  // Zero by default, so the opener reports success unless a row says otherwise.
  std::optional<int> exit_status = 0;
};

// Keeps the gate's refusals in order.
class RecordingReporter : public RefusalReporter {
 public:
  void report_refusal(const std::string& message, const std::string& cause) override {
    refusals.push_back(message);
    causes.push_back(cause);
  }
  std::vector<std::string> refusals;
  std::vector<std::string> causes;
};

// NOT_CALLED doubles as the expectation: expect_gate requires scheduling to be called exactly when
// the row names any other value.
enum class Schedule { NOT_CALLED, RETURNS_FALSE, RETURNS_TRUE, FAILS };

// The defaults describe a packaged Linux run; the fields above the "Expected" comment are inputs,
// the rest what the gate must produce.
struct GateCase {
  std::string name;
  bool packaged = true;
  platform::Os os = platform::Os::LINUX;
  UpdateStatus status;
  Schedule schedule = Schedule::NOT_CALLED;
  bool opener_fails_to_start = false;
  std::optional<int> opener_exit = 0;
  // Expected:
  std::optional<int> exit_status{};  // absent: the run goes on
  std::string out{};
  std::string failure{};  // the reported refusal; empty: none
  std::vector<std::vector<std::string>> opened{};
  std::string cause{};  // the cause handed on with the refusal, for the log; empty: none
};

const std::string DOWNLOAD = "https://dl.palvorn.test/palvorn-1.3.0";

// Neither checked nor failed; a packaged gate refuses this with the cause "The update check did
// not finish."
UpdateStatus unchecked() {
  UpdateStatus s;
  s.current_version = "1.2.0";
  return s;
}
UpdateStatus current() {
  UpdateStatus s = unchecked();
  s.checked = true;
  s.manifest_url = "https://dl.palvorn.test/latest.json";
  s.latest_version = "1.2.0";
  s.download_url = DOWNLOAD;
  return s;
}
// Built on current(), so it stays checked; latest 1.3.0 against 1.2.0 gives the AVAILABLE line.
UpdateStatus outdated(const std::string& url = DOWNLOAD) {
  UpdateStatus s = current();
  s.outdated = true;
  s.latest_version = "1.3.0";
  s.download_url = url;
  return s;
}
// The error is set while checked stays false; the gate tests the error first, so the cause quotes
// it rather than saying the check did not finish.
UpdateStatus failed(const std::string& error) {
  UpdateStatus s = unchecked();
  s.manifest_url = "https://dl.palvorn.test/latest.json";
  s.error = error;
  return s;
}
// A manifest with no release for this system, whose only version is older.
UpdateStatus unsupported() {
  UpdateStatus s = current();
  s.latest_version = "0.1";
  // outdated stays false, so even a packaged run goes on: the gate never reads
  // unsupported_platform.
  s.unsupported_platform = true;
  return s;
}

using test_support::UNVERIFIED;
// Ends in a space because handle_outdated joins it straight to the advice.
const std::string MUST_INSTALL = "PalVorn must install the latest version before it can start. ";
// The trailing newline comes from the std::endl after the update line.
const std::string AVAILABLE = "Palvorn update available: 1.2.0 -> 1.3.0\n";
const std::string OPENED = "The latest PalVorn download has been opened in your browser.";
const std::string MANUALLY = "Download the latest PalVorn manually: ";

// A packaged run that finds a newer release it cannot install by itself: it prints the update
// line and refuses to start with MUST_INSTALL and then `advice`.
struct RefusalCase {
  std::string name;
  platform::Os os = platform::Os::LINUX;
  std::string download_url = DOWNLOAD;
  Schedule schedule = Schedule::NOT_CALLED;
  bool opener_fails_to_start = false;
  std::optional<int> opener_exit = 0;
  std::string advice;
  std::vector<std::vector<std::string>> opened{};
};

// Every refusal row shares exit status 1, the AVAILABLE line and an outdated status; the cause
// stays empty because handle_outdated refuses without one.
GateCase refusal(const RefusalCase& r) {
  return {.name = r.name,
          .os = r.os,
          .status = outdated(r.download_url),
          .schedule = r.schedule,
          .opener_fails_to_start = r.opener_fails_to_start,
          .opener_exit = r.opener_exit,
          .exit_status = 1,
          .out = AVAILABLE,
          .failure = MUST_INSTALL + r.advice,
          .opened = r.opened};
}

// Runs the gate on the case's status, with a stand-in opener, self-update and reporter.
void expect_gate(const GateCase& c) {
  // Rows run in a loop, so this tags each failure with the row's name.
  SCOPED_TRACE(c.name);
  OpenerLauncher opener;
  opener.fails_to_start = c.opener_fails_to_start;
  opener.exit_status = c.opener_exit;
  std::ostringstream out;
  std::vector<std::string> checked_urls;
  bool scheduled = false;
  GateEnvironment env;
  env.packaged = c.packaged;
  env.os = c.os;
  env.current_version = "1.2.0";
  // Returns the row's status unchanged and records each call, so the last check can require
  // exactly one call with the manifest URL and "1.2.0".
  env.check = [&](const std::string& url, const std::string& version) {
    checked_urls.push_back(url + " " + version);
    return c.status;
  };
  // Marks the call before deciding, so a row that throws still counts as scheduled; the thrown
  // Error must become the "Reopen PalVorn to retry" refusal.
  env.schedule_windows_update = [&](const UpdateStatus&) {
    scheduled = true;
    if (c.schedule == Schedule::FAILS)
      throw Error("Downloaded update failed size or SHA-256 verification.");
    return c.schedule == Schedule::RETURNS_TRUE;
  };
  env.launcher = &opener;
  env.out = &out;
  RecordingReporter reporter;
  env.reporter = &reporter;
  config::LaunchOptions options;
  options.update_manifest_url = "https://dl.palvorn.test/latest.json";

  GateOutcome outcome = run_update_gate(options, env);

  EXPECT_EQ(outcome.exit_status, c.exit_status);
  // The returned status must equal the check's in every branch, refusals included.
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(out.str(), c.out);
  EXPECT_EQ(reporter.refusals,
            c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
  // Causes are compared only when a refusal is expected; for outdated refusals the expected cause
  // is the empty string refuse passes by default.
  if (!c.failure.empty()) {
    EXPECT_EQ(reporter.causes, std::vector{c.cause});
  }
  EXPECT_EQ(opener.argv, c.opened);
  EXPECT_EQ(scheduled, c.schedule != Schedule::NOT_CALLED);
  EXPECT_EQ(checked_urls, std::vector<std::string>{"https://dl.palvorn.test/latest.json 1.2.0"});
}

TEST(UpdateGateTest, DecisionsMessagesAndExitStatuses) {
  // "unpackaged, outdated" shows that an unpackaged run takes the scheduling branch on Linux too,
  // and a false return lets the run go on with no exit status.
  const GateCase cases[] = {
      {.name = "packaged, check failed",
       .status = failed("HTTP Error 503: Unavailable"),
       .exit_status = 1,
       .failure = UNVERIFIED,
       .cause = "The update check failed: HTTP Error 503: Unavailable"},
      {.name = "packaged, nothing checked",
       .status = unchecked(),
       .exit_status = 1,
       .failure = UNVERIFIED,
       .cause = "The update check did not finish."},
      {.name = "packaged, current", .status = current()},
      {.name = "packaged, unsupported platform", .status = unsupported()},
      {.name = "packaged Windows, handed over",
       .os = platform::Os::WINDOWS,
       .status = outdated(),
       .schedule = Schedule::RETURNS_TRUE,
       .exit_status = 0,
       .out = AVAILABLE + "Installing PalVorn update...\n"},
      {.name = "unpackaged, outdated",
       .packaged = false,
       .status = outdated(),
       .schedule = Schedule::RETURNS_FALSE,
       .out = AVAILABLE},
      {.name = "unpackaged, check failed",
       .packaged = false,
       .status = failed("HTTP Error 404: Not Found"),
       .out = "Palvorn update check failed: HTTP Error 404: Not Found\n"},
      {.name = "unpackaged, nothing checked", .packaged = false, .status = unchecked()},
  };
  for (const GateCase& c : cases) expect_gate(c);
}

TEST(UpdateGateTest, AnOutdatedPackagedRunRefusesWithAdviceOnTheDownload) {
  const std::vector<std::vector<std::string>> xdg_open = {{"xdg-open", DOWNLOAD}};
  // An opener still running after the wait counts as opened, exit 3 as a failure; an empty or
  // non-web URL never starts the opener, and its advice quotes the URL as given.
  const RefusalCase cases[] = {
      {.name = "Linux, opened", .advice = OPENED, .opened = xdg_open},
      {.name = "macOS, opened",
       .os = platform::Os::MACOS,
       .advice = OPENED,
       .opened = {{"open", DOWNLOAD}}},
      {.name = "Linux, opener missing",
       .opener_fails_to_start = true,
       .advice = MANUALLY + DOWNLOAD,
       .opened = xdg_open},
      {.name = "Linux, opener failed",
       .opener_exit = 3,
       .advice = MANUALLY + DOWNLOAD,
       .opened = xdg_open},
      {.name = "Linux, opener still busy",
       .opener_exit = std::nullopt,
       .advice = OPENED,
       .opened = xdg_open},
      {.name = "Linux, no download URL", .download_url = "", .advice = MANUALLY},
      {.name = "Linux, not a web URL", .download_url = "--help", .advice = MANUALLY + "--help"},
      {.name = "Windows, self-update failed",
       .os = platform::Os::WINDOWS,
       .schedule = Schedule::FAILS,
       .advice = "Reopen PalVorn to retry, or download it manually from Discord."},
  };
  for (const RefusalCase& r : cases) expect_gate(refusal(r));
}

// The system's opener, found on PATH: xdg-open on Linux, open on macOS.
TEST(UpdateGateTest, OpenerRunsForRealThroughTheProcessLayer) {
  // Each opener is a shell script named like the system tool and found first on PATH, so the real
  // launcher resolves it by name.
  const std::pair<platform::Os, std::string> openers[] = {{platform::Os::LINUX, "xdg-open"},
                                                          {platform::Os::MACOS, "open"}};
  for (const auto& [os, tool] : openers) {
    test_support::TempDir bin("palvorn-opener");
    std::string record = (bin.path() / "opened.txt").string();
    // Writes its first argument to the record file and exits 0.
    bin.write_file(tool, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record + "'\nexit 0\n");
    // Without the execute bit the launcher could not start the script.
    std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
    bin.write_file("failing/" + tool, "#!/bin/sh\nexit 4\n");
    std::filesystem::permissions(bin / ("failing/" + tool), std::filesystem::perms::owner_all);
    test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    // The query holds characters a shell would act on; reading them back verbatim shows the URL
    // reached the opener as one argv item.
    EXPECT_TRUE(open_in_browser(DOWNLOAD + "?a=1&b=$(id)", os, platform::real_process_launcher()))
        << tool;
    EXPECT_EQ(bin.read_file("opened.txt"), DOWNLOAD + "?a=1&b=$(id)") << tool;  // no shell
    // This opener exits 4, which open_in_browser turns into false.
    path.set((bin / "failing").string() + ":/usr/bin:/bin");
    EXPECT_FALSE(open_in_browser(DOWNLOAD, os, platform::real_process_launcher())) << tool;
    // No opener can be found here; however the launcher reports that, the result must be false.
    path.set((bin / "nowhere").string());
    EXPECT_FALSE(open_in_browser(DOWNLOAD, os, platform::real_process_launcher())) << tool;
  }
  // An opener that is the browser itself returns only when the browser is closed: the player is
  // not held up for it.
  test_support::TempDir bin("palvorn-opener");
  // exec keeps the process alive for 15 seconds, well past the one-second wait, as a browser that
  // only returns when closed would.
  bin.write_file("browser/xdg-open", "#!/bin/sh\nexec sleep 15\n");
  std::filesystem::permissions(bin / "browser/xdg-open", std::filesystem::perms::owner_all);
  test_support::ScopedEnv path("PATH", (bin / "browser").string() + ":/usr/bin:/bin");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_in_browser(DOWNLOAD, platform::Os::LINUX, platform::real_process_launcher()));
  // Five seconds leaves room above the one-second wait while staying far under the script's 15.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5);
}

}  // namespace
}  // namespace palvorn::update
