// A browser that ends before its debug port opens: the launcher fails at once, and its failure
// line carries the browser's own reason after the fixed text. Real Chromium, refusing to run as
// root without its sandbox, and refusing a profile that its user cannot write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using test_support::LaunchSpec;
using test_support::TempDir;

constexpr char HEADLESS[] =
    "--headless=new --disable-gpu --disable-background-networking --disable-component-update "
    "--disable-sync --no-first-run";

TEST(BrowserStartFailureE2e, TheFailureLineEndsWithTheBrowsersOwnReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the first case is a browser run as root";
  struct Case {
    const char* name;
    std::string browser;  // the browser's start script: CHROME_PATH
    std::string reason;   // how the browser's reason begins
  };
  const std::vector<Case> cases = {
      {"run as root, without the sandbox switch", std::string("exec /usr/bin/chromium ") + HEADLESS,
       "Running as root without --no-sandbox is not supported."},
      {"a profile that the browser's user cannot write",
       std::string("exec setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/chromium "
                   "--no-sandbox ") +
           HEADLESS,
       "Failed to create a ProcessSingleton for your profile directory."},
  };
  test_support::GamePage game;
  TempDir files("palvorn-e2e-browser-failure");
  const fs::path bundle =
      files.write_file("palvorn.production.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir profile("palvorn-e2e-profile");  // the owner's alone: mode 0700
    const fs::path browser =
        files.write_file("browser.sh", "#!/bin/sh\n" + c.browser + " \"$@\"\n");
    fs::permissions(browser, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::others_read);
    const int debug_port = test_support::unused_loopback_port();
    LaunchSpec spec;
    spec.args = {"--url",         game.url(),
                 "--server-port", "0",
                 "--bundle-file", bundle.string(),
                 "--debug-port",  std::to_string(debug_port),
                 "--profile",     profile.path().string(),
                 "--once"};
    spec.env["CHROME_PATH"] = browser.string();
    spec.env["PALVORN_UPDATE_MANIFEST_URL"] =
        "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/latest.json";
    const test_support::RunResult run = test_support::run_binary(spec);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    const std::string expected =
        "PalVorn could not start: Chrome did not open remote debugging "
        "on port " +
        std::to_string(debug_port) + ". The browser exited with status ";
    const auto at = run.err.find(expected);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(". The browser said: " + c.reason, at), std::string::npos) << run.err;
    // A later line of a failure is indented, so that it cannot pass for a line of its own.
    EXPECT_NE(
        run.err.find("\n  Run PalVorn as a normal user: the browser does not run as root.\n", at),
        std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace palvorn
