// The Windows launcher in attach mode under Wine, against a real headless Chromium of this
// machine whose debug port both sides reach on loopback: it injects the bundle into the public
// stand-in game page, gives the game origin its loopback permission, its local server answers
// the game origin over Winsock and refuses another one, and its watcher injects a second game
// page. A run without --once takes the controller lock, so the suite shares its lock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/startup/controller_lock.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/gate_cases.h"
#include "tests/support/http_test_server.h"
#include "tests/support/local_server_fixture.h"
#include "tests/support/page_eval.h"
#include "tests/support/raw_http.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/wine_run.h"

namespace palvorn::test_support {
namespace {

using Json = nlohmann::ordered_json;

constexpr char PERMISSION_STATE[] =
    "navigator.permissions.query({name: 'loopback-network'}).then(s => s.state)";

bool lock_is_free() { return startup::acquire_controller_lock().has_value(); }

TEST(WineAttachControllerLockE2e, InjectsAnswersTheGameOriginAloneAndWatches) {
  if (const std::string reason = wine_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  GamePage game;
  GamePage other;  // another public origin in the same browser
  const std::string game_url = game.url("?pwa=1&client=empty");
  HeadlessChromium chrome({game_url});
  const int debug_port = chrome.debug_port();
  WindowsUser user;
  TempDir files("palvorn-wine-attach");
  const auto bundle = files.write_file("bundle.js", BUNDLE);

  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
  // A launcher of another test run on this machine may hold the lock for a while.
  ASSERT_TRUE(eventually(lock_is_free, 120)) << "another program holds 127.0.0.1:32100";
  auto launcher = std::make_unique<LauncherProcess>(
      windows_launch(windows_binary("palvorn.exe"),
                     {"--attach", "--debug-port", std::to_string(debug_port), "--url", game_url,
                      "--server-port", "0", "--bundle-file", windows_path(bundle),
                      "--update-manifest-url", unreachable, "--poll-interval", "0.5"},
                     user.env()));
  ASSERT_TRUE(launcher->wait_for_stdout("Press Enter to open another Minibia client.", 90))
      << launcher->out_so_far() << launcher->err_so_far();

  const auto page = loaded_page(debug_port, game_url);
  ASSERT_TRUE(page);
  ASSERT_TRUE(wait_in_page(*page, INJECTED_FROM_LOCALHOST, 30)) << launcher->err_so_far();
  EXPECT_EQ(evaluate_in_page(*page, PERMISSION_STATE), "granted");

  // The gate: the game page gets every answer over Winsock; a page of another origin that may
  // reach loopback as well gets none, and a request with its Origin is refused.
  const std::string origin =
      evaluate_in_page(*page, "window.__PALVORN_CONTROLLER_ORIGIN__").get<std::string>();
  const std::string rest = origin.substr(std::string("http://localhost:").size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  const std::string secret = rest.substr(rest.find('/') + 1);
  ASSERT_EQ(secret.size(), 43u) << origin;
  expect_gate_answered(run_gate_requests(*page, origin), GateServer{port, "0.0.0", BUNDLE},
                       "game page");
  browser::create_target(debug_port, other.url());
  const auto other_page = loaded_page(debug_port, other.url());
  ASSERT_TRUE(other_page);
  browser::LoopbackGrant other_grant(debug_port, other.url());
  other_grant.ensure();
  expect_gate_refused(run_gate_requests(*other_page, origin), "other origin");
  EXPECT_EQ(mask_http_date(raw_exchange(
                port, "GET /" + secret +
                          "/palvorn/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nOrigin: " + other.server().origin() + "\r\n\r\n")),
            server::local_server_test::FORBIDDEN);

  // The watcher injects a game page opened after the first injection.
  const std::string second_url = game.url("?pwa=1&client=empty&second");
  browser::create_target(debug_port, second_url);
  const auto second = loaded_page(debug_port, second_url);
  ASSERT_TRUE(second);
  EXPECT_TRUE(wait_in_page(*second, INJECTED_FROM_LOCALHOST, 15)) << launcher->err_so_far();

  const std::string out = launcher->out_so_far(), err = launcher->err_so_far();
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);
  // Ending the run under Wine ends the launcher: the controller lock comes free.
  launcher.reset();
  EXPECT_TRUE(eventually(lock_is_free, 10));
}

}  // namespace
}  // namespace palvorn::test_support
