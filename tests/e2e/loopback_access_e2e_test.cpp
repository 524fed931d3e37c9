// Local Network Access with the real binary and a real headless Chromium: the stand-in game is
// public, as the real game is, so its fetches of the local server pass only because the
// launcher gives the game origin its loopback permission. A profile that already refused the
// game origin is overridden, another public origin stays refused, and the allow entry in the
// profile outlives a launcher that ends at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/loopback_preferences.h"
#include "tests/support/page_eval.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A bundle that reaches the local server as a real one does: two GETs and a preflighted POST
// (a JSON body), each result kept in the page for the test to read.
constexpr char FETCHING_BUNDLE[] = R"(window.__PALVORN_RUNTIME_READY__ = true;
(async () => {
  const base = window.__PALVORN_CONTROLLER_ORIGIN__;
  const calls = [
    ["health", "/palvorn/health", {}],
    ["config", "/palvorn/config", {}],
    ["attention", "/palvorn/attention", {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({title: "PalVorn"})}],
  ];
  const results = {};
  for (const [name, path, init] of calls) {
    try {
      results[name] = (await fetch(base + path, init)).status;
    } catch (error) {
      results[name] = String(error);
    }
  }
  window.__FETCH_RESULTS__ = results;
})();
)";

// Whether a page reaches a loopback URL at all: a no-cors fetch resolves (opaquely) for any
// answer, so only the browser's own refusal rejects it.
std::string reach_expression(const std::string& url) {
  return "fetch(" + Json(url).dump() +
         ", {mode: 'no-cors'}).then(() => 'reached', (e) => String(e))";
}

constexpr char PERMISSION_STATE[] =
    "navigator.permissions.query({name: 'loopback-network'}).then(s => s.state)";

std::string unreachable_manifest_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
}

// The bundle's results, once it has run in the page.
Json fetch_results(const browser::PageTarget& page) {
  if (!wait_in_page(page, "window.__FETCH_RESULTS__ !== undefined", 30)) return nullptr;
  return evaluate_in_page(page, "window.__FETCH_RESULTS__");
}

const Json ALL_REACHED = Json{{"health", 200}, {"config", 200}, {"attention", 200}};

struct LoopbackAccessE2e : ::testing::Test {
  GamePage game;
  TempDir files{"palvorn-lna"};
  fs::path bundle = files.write_file("bundle.js", FETCHING_BUNDLE);

  LaunchSpec spec(std::vector<std::string> args) {
    LaunchSpec s;
    s.args = {"--url",         game.url(),      "--server-port",         "0",
              "--bundle-file", bundle.string(), "--update-manifest-url", unreachable_manifest_url(),
              "--once"};
    s.args.insert(s.args.end(), args.begin(), args.end());
    return s;
  }
};

TEST_F(LoopbackAccessE2e, AttachedBrowserThatRefusedTheGameOriginIsInjected) {
  GamePage other;            // another public origin in the same browser
  HttpTestServer somewhere;  // a loopback server that is not the launcher's
  HeadlessChromium chromium({game.url()});
  const auto page = loaded_page(chromium.debug_port(), game.url());
  ASSERT_TRUE(page);
  // Refused once: a headless browser saves the refusal as a Block of the game origin.
  ASSERT_EQ(evaluate_in_page(*page, reach_expression(somewhere.url("/", "localhost"))),
            "TypeError: Failed to fetch");
  ASSERT_EQ(evaluate_in_page(*page, PERMISSION_STATE), "denied");

  LauncherProcess launcher(
      spec({"--attach", "--debug-port", std::to_string(chromium.debug_port())}));
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  EXPECT_EQ(fetch_results(*page), ALL_REACHED) << launcher.err_so_far();
  EXPECT_EQ(evaluate_in_page(*page, PERMISSION_STATE), "granted");

  // The grant is for the game origin alone: another public page cannot reach the same server.
  const std::string health =
      evaluate_in_page(*page, "window.__PALVORN_CONTROLLER_ORIGIN__ + '/palvorn/health'");
  browser::create_target(chromium.debug_port(), other.url());
  const auto other_page = loaded_page(chromium.debug_port(), other.url());
  ASSERT_TRUE(other_page);
  EXPECT_EQ(evaluate_in_page(*other_page, reach_expression(health)), "TypeError: Failed to fetch");
  EXPECT_NE(evaluate_in_page(*other_page, PERMISSION_STATE), "granted");
  EXPECT_EQ(evaluate_in_page(*page, reach_expression(health)), "reached");

  launcher.send_signal(SIGTERM);
  EXPECT_EQ(launcher.wait(10).status, 0);
}

TEST_F(LoopbackAccessE2e, LaunchedBrowserOnAProfileThatRefusedTheGameOriginIsInjected) {
  TempDir profile("palvorn-lna-profile");
  write_saved_block(profile.path(), game.url());
  const int debug_port = unused_loopback_port();
  LaunchSpec s =
      spec({"--debug-port", std::to_string(debug_port), "--profile", profile.path().string()});
  s.env["CHROME_PATH"] = chromium_wrapper().string();
  LauncherProcess launcher(s);
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  const auto page = loaded_page(debug_port, game.url());
  ASSERT_TRUE(page);
  EXPECT_EQ(fetch_results(*page), ALL_REACHED) << launcher.err_so_far();
  launcher.send_signal(SIGTERM);
  EXPECT_EQ(launcher.wait(10).status, 0);
  kill_chromium_on_profile(profile.path());
}

TEST_F(LoopbackAccessE2e, AllowEntryOutlivesALauncherThatEndsAtOnce) {
  // A local server of another run, answering the game origin (no secret without a server).
  HttpTestServer local;
  const HeaderList cors = {{"Access-Control-Allow-Origin", game.server().origin()}};
  TestResponse served = TestResponse::text(200, "window.__PALVORN_RUNTIME_READY__ = true;\n",
                                           "text/javascript; charset=utf-8");
  served.headers = cors;
  local.route("/palvorn.production.js", served);
  TestResponse health = TestResponse::json(200, R"({"app": "palvorn"})");
  health.headers = cors;
  local.route("/palvorn/health", health);

  TempDir profile("palvorn-lna-profile");
  write_saved_block(profile.path(), game.url());
  const int debug_port = unused_loopback_port();
  LaunchSpec s = spec({"--no-server", "--server-port", std::to_string(local.port()), "--debug-port",
                       std::to_string(debug_port), "--profile", profile.path().string()});
  s.env["CHROME_PATH"] = chromium_wrapper().string();
  s.timeout_seconds = 60;
  const RunResult run = run_binary(s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(saved_setting(profile.path(), game.url()), 1);

  // The launcher and its grant are gone; a reloaded game page still reaches the server.
  auto page = loaded_page(debug_port, game.url());
  ASSERT_TRUE(page);
  evaluate_in_page(*page, "location.reload(); true");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  page = loaded_page(debug_port, game.url());
  ASSERT_TRUE(page);
  EXPECT_EQ(evaluate_in_page(*page, "window.__PALVORN_RUNTIME_READY__ === undefined"), true);
  EXPECT_EQ(evaluate_in_page(*page, "fetch('http://localhost:" + std::to_string(local.port()) +
                                        "/palvorn/health').then(r => r.status, e => String(e))"),
            200);
  kill_chromium_on_profile(profile.path());
}

}  // namespace
}  // namespace palvorn::test_support
