// The injection against a real headless Chromium: the stand-in game page fetches the bundle from
// a real local server, checks its hash and runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/injection/injection.h"
#include "launcher/platform/errors.h"
#include "launcher/server/server.h"
#include "tests/support/address_space.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/page_eval.h"
#include "tests/support/temp_dir.h"

namespace palvorn::injection {
namespace {

using test_support::GamePage;
using test_support::HeadlessChromium;
using test_support::TempDir;
using Json = nlohmann::ordered_json;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json evaluate(const PageTarget& tab, const std::string& expression) {
  return test_support::evaluate_in_page(tab, expression);
}

struct InjectionChromiumTest : ::testing::Test {
  GamePage game;
  TempDir files{"palvorn-inject"};
  std::filesystem::path bundle_file;
  std::unique_ptr<HeadlessChromium> chromium;
  std::unique_ptr<browser::LoopbackGrant> grant;
  std::unique_ptr<server::EmbeddedPalvornServer> server;
  browser::BrowserSettings browser_;  // the time-outs of the injections' connections

  void SetUp() override {
    clear_blocked_page_warnings();
    bundle_file = files.write_file(
        "palvorn.production.js",
        read_text(std::string(PALVORN_SOURCE_DIR) + "/dist/palvorn.production.js"));
    chromium = std::make_unique<HeadlessChromium>(std::vector<std::string>{game.url()});
    // The stand-in game is public: it reaches the server through the launcher's grant.
    grant = std::make_unique<browser::LoopbackGrant>(chromium->debug_port(), game.url());
    grant->ensure();
    start_server(bundle_file);
  }
  void TearDown() override {
    if (server) server->stop();
    chromium->stop();
  }
  void start_server(const std::filesystem::path& bundle) {
    if (server) server->stop();
    server = std::make_unique<server::EmbeddedPalvornServer>(
        0, bundle, "", "", update::UpdateStatus{}, game.url(), server::ServerContext{},
        server::ServerTuning{
            {}, [](const std::string&, const std::string&) { return update::UpdateStatus{}; }, {}});
    server->start();
  }
  // The game page once its document has loaded (before that the page may still show the
  // browser's initial empty document, which is no secure context).
  PageTarget game_tab() {
    PageTarget tab = browser::find_tab(chromium->debug_port(), game.url());
    EXPECT_TRUE(test_support::wait_loaded(tab));
    return tab;
  }
  // Injections into the game page through this fixture's server.
  InjectionSettings settings(const std::string& secret, const std::string& sha256) const {
    return {.server_port = server->port,
            .controller_secret = secret,
            .bundle_sha256 = sha256,
            .version = "0.0.0"};
  }
  bool inject_game_tab() {
    return inject_tab(game_tab(), settings(server->secret, server->bundle_sha256), browser_);
  }
  int bundle_fetches(const PageTarget& tab) {
    return evaluate(tab,
                    "performance.getEntriesByType('resource').filter(e => "
                    "e.name.includes('/palvorn.production.js?t=')).length")
        .get<int>();
  }
  // The message of a failed injection of the game page.
  std::string injection_failure(const std::string& secret, const std::string& sha256) {
    try {
      inject_tab(game_tab(), settings(secret, sha256), browser_);
    } catch (const Error& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(InjectionChromiumTest, FirstInjectionRunsTheBundleAndASecondOneFetchesNothing) {
  EXPECT_TRUE(inject_game_tab());
  const PageTarget tab = game_tab();
  const std::string origin =
      "http://localhost:" + std::to_string(server->port) + "/" + server->secret;
  EXPECT_EQ(evaluate(tab, "window.__PALVORN_INSTALLER_INJECTED__"), origin);
  EXPECT_EQ(evaluate(tab, "window.__PALVORN_CONTROLLER_ORIGIN__"), origin);
  EXPECT_EQ(evaluate(tab, "window.__TORVAK_SERVER_ORIGIN__"), origin);
  EXPECT_EQ(evaluate(tab, "window.__PALVORN_RUNTIME_READY__"), true);
  EXPECT_EQ(evaluate(tab, "window.__PALVORN_VERSION__"), "0.0.0");
  EXPECT_EQ(
      evaluate(
          tab,
          "new Promise(r => { const t = () => document.getElementById('palvorn-badge') "
          "? r(document.getElementById('palvorn-badge').textContent) : setTimeout(t, 50); t(); })"),
      "Palvorn active 0.0.0");
  // The icons become blob URLs of the logos once both have arrived.
  EXPECT_EQ(evaluate(tab,
                     "new Promise(r => { const t = () => { const l = [...document.querySelectorAll("
                     "'link[rel=\"icon\"], link[rel=\"shortcut icon\"]')]; l.length === 2 ? "
                     "r(l.map(x => x.rel + ' ' + x.href.slice(0, 5)).join(',')) : setTimeout(t, "
                     "50); }; t(); })"),
            "icon blob:,shortcut icon blob:");
  EXPECT_EQ(bundle_fetches(tab), 1);

  EXPECT_FALSE(inject_game_tab());
  EXPECT_EQ(bundle_fetches(tab), 1);
}

TEST_F(InjectionChromiumTest, PageWhoseReadyFlagWentFalseOrAnotherRunsOriginIsInjectedAgain) {
  ASSERT_TRUE(inject_game_tab());
  evaluate(game_tab(), "window.__PALVORN_RUNTIME_READY__ = false");
  EXPECT_TRUE(inject_game_tab());
  evaluate(game_tab(), "window.__PALVORN_INSTALLER_INJECTED__ = 'http://localhost:1/old-secret'");
  EXPECT_TRUE(inject_game_tab());
  EXPECT_EQ(bundle_fetches(game_tab()), 3);
}

TEST_F(InjectionChromiumTest, FailuresCarryTheBrowsersDescription) {
  // A wrong secret: the server answers 404 under its CORS headers.
  EXPECT_NE(injection_failure("not-the-secret", server->bundle_sha256)
                .find("Error: Palvorn bundle request failed: 404"),
            std::string::npos);
  // A bundle changed after the server hashed it.
  std::ofstream(bundle_file, std::ios::app) << "\n// changed\n";
  EXPECT_NE(injection_failure(server->secret, server->bundle_sha256)
                .find("Error: Palvorn bundle verification failed"),
            std::string::npos);
  // A bundle that never sets the ready flag.
  start_server(files.write_file("lazy.js", "window.__LAZY__ = 1;\n"));
  EXPECT_NE(injection_failure(server->secret, server->bundle_sha256)
                .find("Error: Palvorn bundle did not finish initializing"),
            std::string::npos);
  // A page that throws.
  evaluate(game_tab(), "window.fetch = () => { throw new TypeError('the page broke fetch'); }");
  EXPECT_NE(injection_failure(server->secret, server->bundle_sha256)
                .find("TypeError: the page broke fetch"),
            std::string::npos);
  // Nothing was injected along the way.
  EXPECT_EQ(evaluate(game_tab(), "window.__PALVORN_INSTALLER_INJECTED__ === undefined"), true);
}

TEST_F(InjectionChromiumTest, PageThatNeverSettlesGivesTheEvaluateTimeOut) {
  evaluate(game_tab(), "window.fetch = () => new Promise(() => {})");
  browser_.timeouts = {std::chrono::seconds(5), std::chrono::seconds(1)};
  const std::string message = injection_failure(server->secret, server->bundle_sha256);
  EXPECT_EQ(message.rfind("Chrome did not grant the required browser permissions.", 0), 0u)
      << message;
}

TEST_F(InjectionChromiumTest, WithoutALocalServerSecretTheOriginHasNoPathAndNoHashIsChecked) {
  // A server reached without its secret answers 404, so stand in a page-side check instead:
  // the expression without a secret fetches from the bare origin.
  const std::string e = build_injection_expression(server->port, false, "", "", "0.0.0");
  EXPECT_NE(e.find("\"http://localhost:" + std::to_string(server->port) + "\""), std::string::npos);
  EXPECT_NE(injection_failure("", "").find("Palvorn bundle request failed: 404"),
            std::string::npos);
}

TEST_F(InjectionChromiumTest, WithoutTheGrantTheBrowserRefusesAndTheFailureSaysHowToAllowIt) {
  grant.reset();  // the connection that held the grant closes, and the grant goes with it
  ASSERT_TRUE(test_support::wait_in_page(
      game_tab(),
      "navigator.permissions.query({name: 'loopback-network'}).then(s => s.state !== 'granted')",
      10));
  const std::string refused = loopback_refused_message(game.server().origin());
  struct Case {
    std::string secret, sha256;
  };
  // With and without a controller secret and a hash: the fetch fails before either matters.
  for (const Case& c : {Case{server->secret, server->bundle_sha256}, Case{"", ""}}) {
    try {
      inject(chromium->debug_port(), game.url(), settings(c.secret, c.sha256));
      ADD_FAILURE() << "injected without the grant";
    } catch (const LoopbackAccessRefused& e) {
      EXPECT_EQ(e.what(), refused);
    }
  }
  EXPECT_EQ(refused,
            "The browser refused the Minibia game page access to PalVorn on this device. To allow "
            "it, open the site settings of " +
                game.server().origin() +
                " in the browser, set \"Access other apps and services on this device\" to "
                "Allow, then reload Minibia.");
  // Granted again, the page is injected although the browser saved its refusal.
  grant = std::make_unique<browser::LoopbackGrant>(chromium->debug_port(), game.url());
  grant->ensure();
  EXPECT_TRUE(inject_game_tab());
  // A failed fetch in a page that holds the permission keeps the page's own message.
  evaluate(game_tab(),
           "delete window.__PALVORN_INSTALLER_INJECTED__; "
           "window.fetch = () => Promise.reject(new TypeError('Failed to fetch')); true");
  EXPECT_EQ(injection_failure(server->secret, server->bundle_sha256)
                .rfind("TypeError: Failed to fetch", 0),
            0u);
}

struct BlockedPageChromiumTest : ::testing::Test {};

TEST_F(BlockedPageChromiumTest, InsecurePageWarnsOnceUntilItAnswersOtherwise) {
  clear_blocked_page_warnings();
  GamePage game;
  const std::string insecure_url = game.url("?pwa=1", "game.test");
  HeadlessChromium chromium({"--host-resolver-rules=MAP game.test 127.0.0.1", insecure_url});
  const PageTarget tab = browser::find_tab(chromium.debug_port(), insecure_url);
  ASSERT_TRUE(test_support::wait_loaded(tab));
  const std::string warning =
      "Palvorn is waiting because the Minibia game page is blocked or has an invalid certificate. "
      "Enable the VPN, then reload or reopen Minibia.\n";

  testing::internal::CaptureStderr();
  EXPECT_FALSE(inject_tab(tab, {.server_port = 1}));
  EXPECT_FALSE(inject_tab(tab, {.server_port = 1}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);

  // A failure is no answer: the page stays warned about.
  evaluate(
      tab,
      "Object.defineProperty(window, 'isSecureContext', {value: true, configurable: true}); true");
  EXPECT_THROW(inject_tab(tab, {.server_port = test_support::unused_loopback_port()}), Error);
  evaluate(
      tab,
      "Object.defineProperty(window, 'isSecureContext', {value: false, configurable: true}); true");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(inject_tab(tab, {.server_port = 1}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Another answer ("Palvorn already injected") clears it; the next blocked answer warns again.
  evaluate(tab,
           "Object.defineProperty(window, 'isSecureContext', {value: true, configurable: true}); "
           "window.__PALVORN_INSTALLER_INJECTED__ = 'http://localhost:1'; "
           "window.__PALVORN_RUNTIME_READY__ = true; true");
  EXPECT_FALSE(inject_tab(tab, {.server_port = 1}));
  evaluate(
      tab,
      "Object.defineProperty(window, 'isSecureContext', {value: false, configurable: true}); true");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(inject_tab(tab, {.server_port = 1}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning);
  chromium.stop();
}

TEST(InjectTabTest, TargetWithoutADebuggerUrlIsRefused) {
  // What the listing makes of an entry whose endpoint is missing or no text.
  for (const PageTarget& tab : {PageTarget{}, PageTarget{"https://minibia.com/play", "", "1"}}) {
    try {
      inject_tab(tab, {});
      ADD_FAILURE() << tab.url_or_empty();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Selected tab does not expose a DevTools WebSocket URL.");
    }
  }
}

}  // namespace
}  // namespace palvorn::injection

namespace palvorn::injection {
namespace {

// A game page that takes a while to answer: the browser lists it while it still shows its own
// initial empty document.
TEST(SlowPageChromiumTest, LoadingPageIsNoBlockedPageAndTheFirstInjectionWaitsForIt) {
  clear_blocked_page_warnings();
  test_support::HttpTestServer game;
  std::atomic<bool> answer{false};
  game.route("/play", [&answer](const test_support::TestRequest&) {
    // Held back until the test has seen the loading page.
    test_support::eventually([&answer] { return answer.load(); }, 30);
    return test_support::TestResponse::text(
        200, "<!doctype html><title>Minibia</title><body>slow</body>", "text/html; charset=utf-8");
  });
  test_support::make_public(game.port());
  TempDir files("palvorn-slow");
  const auto bundle = files.write_file("bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  server::EmbeddedPalvornServer server(
      0, bundle, "", "", update::UpdateStatus{}, game.url("/play"), server::ServerContext{},
      server::ServerTuning{
          {}, [](const std::string&, const std::string&) { return update::UpdateStatus{}; }, {}});
  server.start();

  HeadlessChromium chromium({game.url("/play")});
  browser::LoopbackGrant grant(chromium.debug_port(), game.url("/play"));
  grant.ensure();
  testing::internal::CaptureStderr();
  const PageTarget tab = browser::find_tab(chromium.debug_port(), game.url("/play"));
  const InjectionSettings settings{.server_port = server.port,
                                   .controller_secret = server.secret,
                                   .bundle_sha256 = server.bundle_sha256};
  EXPECT_FALSE(inject_tab(tab, settings));
  std::thread release([&answer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answer = true;
  });
  inject(chromium.debug_port(), game.url("/play"), settings);
  release.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(evaluate(tab, "window.__PALVORN_RUNTIME_READY__"), true);
  server.stop();
  chromium.stop();
}

}  // namespace
}  // namespace palvorn::injection
