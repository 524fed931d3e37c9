// The browser stage of the start-up: with --attach a browser must already answer on the debug
// port, and nothing is started.
#include "launcher/browser/browser_stage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

using test_support::error_of;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::TestResponse;

// An unused loopback port leaves the attach probe unanswered, so the error text names that port.
TEST(BrowserStage, AttachWithNothingOnTheDebugPortFails) {
  const int port = test_support::unused_loopback_port();
  config::LaunchOptions options;
  options.attach = true;
  options.debug_port = port;
  EXPECT_EQ(error_of([&] { run_browser_stage(options, BrowserSettings{}); }),
            "No Chrome debug session found. Start Chrome with --remote-debugging-port=" +
                std::to_string(port) + ", or run without --attach.");
}

TEST(BrowserStage, AttachToAnAnsweringBrowserStartsNothing) {
  HttpTestServer debug;
  debug.route("/json/version",
              TestResponse::json(200, R"({"webSocketDebuggerUrl": "ws://127.0.0.1:1/b"})"));
  // CHROME_PATH names a file that does not exist, so the stage cannot start a browser from it.
  ScopedEnv chrome_path("CHROME_PATH", "/nonexistent/browser");
  config::LaunchOptions options;
  options.attach = true;
  options.debug_port = debug.port();
  // A null result means the stage only attached and started no process.
  EXPECT_EQ(run_browser_stage(options, BrowserSettings{}), nullptr);
  // The probe answered the first time, so attach requested /json/version only once.
  EXPECT_EQ(debug.requests_to("/json/version").size(), 1u);
}

}  // namespace
}  // namespace palvorn::browser
