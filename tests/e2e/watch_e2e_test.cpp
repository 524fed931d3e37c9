// The whole launcher, end to end: the real binary against a real headless Chromium, the stand-in
// game page and the sample bundle, through the first injection, the watcher and the new-client
// prompt. Runs without --once take the controller lock, so their suite shares its lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/browser/page_targets.h"
#include "launcher/injection/watcher.h"
#include "launcher/net/http.h"
#include "launcher/startup/controller_lock.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/page_eval.h"
#include "tests/support/temp_dir.h"

namespace palvorn {
namespace {

using test_support::eventually;
using test_support::GamePage;
using test_support::HeadlessChromium;
using test_support::LauncherProcess;
using test_support::LaunchSpec;
using test_support::TempDir;
using Json = nlohmann::ordered_json;

constexpr char INJECTED[] =
    "window.__PALVORN_RUNTIME_READY__ === true && "
    "String(window.__PALVORN_INSTALLER_INJECTED__).startsWith('http://localhost:') && "
    "!!document.getElementById('palvorn-badge')";
constexpr char BUNDLE_FETCHES[] =
    "performance.getEntriesByType('resource').filter(e => "
    "e.name.includes('/palvorn.production.js?t=')).length";

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The game pages listed on the port, waiting until there are at least `n`.
std::vector<browser::PageTarget> game_pages(int debug_port, const std::string& url, std::size_t n,
                                            double timeout = 15) {
  std::vector<browser::PageTarget> pages;
  const bool listed = eventually(
      [&] {
        try {
          pages = browser::list_minibia_targets(debug_port, url);
        } catch (const std::exception&) {
          pages.clear();  // Chromium may not answer for a moment
        }
        return pages.size() >= n;
      },
      timeout);
  if (!listed) pages.clear();
  return pages;
}

struct LauncherFlow {
  GamePage game;
  TempDir files{"palvorn-e2e"};
  std::filesystem::path bundle;
  std::uint16_t manifest_port = test_support::unused_loopback_port();

  LauncherFlow() {
    bundle = files.write_file(
        "palvorn.production.js",
        read_text(std::filesystem::path(PALVORN_SOURCE_DIR) / "dist/palvorn.production.js"));
  }
  LaunchSpec spec(std::vector<std::string> args) {
    LaunchSpec s;
    s.args = {"--url",         game.url(),      "--server-port",   "0",
              "--bundle-file", bundle.string(), "--poll-interval", "0.5"};
    s.args.insert(s.args.end(), args.begin(), args.end());
    // The update check is refused at once: the run reports it and goes on.
    s.env["PALVORN_UPDATE_MANIFEST_URL"] =
        "http://127.0.0.1:" + std::to_string(manifest_port) + "/latest.json";
    return s;
  }
  // A run that starts the real browser on `debug_port` with `profile`.
  LaunchSpec browser_spec(int debug_port, const TempDir& profile) {
    LaunchSpec s =
        spec({"--debug-port", std::to_string(debug_port), "--profile", profile.path().string()});
    s.env["CHROME_PATH"] = test_support::chromium_wrapper().string();
    return s;
  }
};

// Kills the browser on `profile` until its debug port refuses. A browser that is killed while
// it answers a listing may first list no game page, and the watcher then rightly opens a new
// client; that one is killed too.
void kill_browser(const std::filesystem::path& profile, int debug_port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    test_support::kill_chromium_on_profile(profile);
    if (!net::wait_for_http("http://127.0.0.1:" + std::to_string(debug_port) + "/json/version",
                            std::chrono::milliseconds(300), {})) {
      return;
    }
  }
}

bool lock_is_free() { return startup::acquire_controller_lock().has_value(); }

TEST(WatchControllerLockE2ETest, EveryGamePageIsKeptInjectedUntilInterrupted) {
  LauncherFlow flow;
  HeadlessChromium chromium({flow.game.url()});
  const int port = chromium.debug_port();
  LauncherProcess launcher(flow.spec({"--attach", "--debug-port", std::to_string(port)}));
  ASSERT_TRUE(launcher.wait_for_stdout(
      "Press Enter to open another Minibia client. Don't close this terminal.", 30))
      << launcher.out_so_far() << launcher.err_so_far();
  EXPECT_NE(launcher.out_so_far().find("PalVorn running 0.0.0.\n"), std::string::npos);

  auto pages = game_pages(port, flow.game.url(), 1);
  ASSERT_EQ(pages.size(), 1u);
  const browser::PageTarget first = pages[0];
  EXPECT_TRUE(test_support::wait_in_page(first, INJECTED, 10));

  // A new game page opened while the watcher runs is injected by its next scans.
  browser::create_target(port, flow.game.url("?pwa=1&second"));
  pages = game_pages(port, flow.game.url(), 2);
  ASSERT_EQ(pages.size(), 2u);
  const browser::PageTarget second = pages[0].id == first.id ? pages[1] : pages[0];
  EXPECT_TRUE(test_support::wait_in_page(second, INJECTED, 5));

  // A page whose bundle set the ready flag to false is injected again.
  test_support::evaluate_in_page(first, "window.__PALVORN_RUNTIME_READY__ = false; 0");
  EXPECT_TRUE(test_support::wait_in_page(
      first, std::string(INJECTED) + " && " + BUNDLE_FETCHES + " === 2", 5));

  // A changed bundle fails that page's injection in every scan; the other page stays injected.
  std::ofstream(flow.bundle, std::ios::app) << "\n// changed after the server hashed it\n";
  test_support::evaluate_in_page(first, "window.__PALVORN_RUNTIME_READY__ = false; 0");
  ASSERT_TRUE(launcher.wait_for_stderr("Palvorn bundle verification failed", 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string err = launcher.err_so_far();
  EXPECT_GE(count(err, "Palvorn injection failed: Error: Palvorn bundle verification failed"), 2u)
      << err;
  EXPECT_EQ(test_support::evaluate_in_page(second, INJECTED), true);
  EXPECT_EQ(count(launcher.out_so_far(), "PalVorn running 0.0.0."), 1u);

  EXPECT_FALSE(lock_is_free());
  launcher.send_signal(SIGINT);
  const auto result = launcher.wait(5);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(lock_is_free());
  // The secret never reaches the console.
  const std::string secret =
      test_support::evaluate_in_page(second, "window.__PALVORN_INSTALLER_INJECTED__")
          .get<std::string>();
  const std::string secret_path = secret.substr(secret.rfind('/') + 1);
  EXPECT_EQ(result.out.find(secret_path), std::string::npos);
  EXPECT_EQ(result.err.find(secret_path), std::string::npos);
}

TEST(WatchControllerLockE2ETest, KilledBrowserIsAnnouncedOnceAndEnterOpensANewClient) {
  LauncherFlow flow;
  TempDir profile("palvorn-e2e-profile");
  // Outside the ephemeral range: once the browser is killed, no other test's browser may take
  // its port, or the watcher would find that browser instead of a refusal.
  const int port = test_support::stable_loopback_port();
  LaunchSpec spec = flow.browser_spec(port, profile);
  LauncherProcess launcher(spec);
  ASSERT_TRUE(launcher.wait_for_stdout("Don't close this terminal.", 60))
      << launcher.out_so_far() << launcher.err_so_far();
  auto pages = game_pages(port, flow.game.url(), 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(test_support::wait_in_page(pages[0], INJECTED, 10));

  const std::string warning = std::string(injection::NO_CLIENT_WARNING) + "\n";
  kill_browser(profile.path(), port);
  ASSERT_TRUE(launcher.wait_for_stdout(warning, 20))
      << "out: " << launcher.out_so_far() << "\nerr: " << launcher.err_so_far();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count(launcher.out_so_far(), warning), 1u);

  // The new browser must get the grant again: its profile's preferences are left unreadable,
  // so they hold no allow entry of the game origin and the launcher writes none.
  std::ofstream(profile.path() / "Default/Preferences", std::ios::trunc) << "{not json";
  launcher.write_stdin("\n");
  ASSERT_TRUE(launcher.wait_for_stdout("Opened new Minibia Client.\n", 20))
      << launcher.err_so_far();
  pages = game_pages(port, flow.game.url(), 1, 30);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(test_support::wait_in_page(pages[0], INJECTED, 10));

  kill_browser(profile.path(), port);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(count(launcher.out_so_far(), warning), 2u) << launcher.out_so_far();

  // Interrupted while watching: status 0, the lock released, and the browser that the prompt
  // started keeps running.
  launcher.write_stdin("\n");
  ASSERT_TRUE(eventually(
      [&] { return count(launcher.out_so_far(), "Opened new Minibia Client.") == 2; }, 20));
  ASSERT_EQ(game_pages(port, flow.game.url(), 1, 30).size(), 1u);
  launcher.send_signal(SIGINT);
  const auto result = launcher.wait(5);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(game_pages(port, flow.game.url(), 1, 2).size(), 1u) << "the browser keeps running";
  test_support::kill_chromium_on_profile(profile.path());
}

// Ctrl+C in a terminal reaches the launcher's whole foreground process group. The launcher
// ends at once; the browser it started, at start-up or for Enter later, is in a group of its own
// and keeps running with its game page injected.
TEST(WatchControllerLockE2ETest, CtrlCToTheLaunchersGroupEndsItAndTheGameStaysOpen) {
  struct Case {
    const char* what;
    bool reopened_by_enter;  // the browser of start-up is closed, and Enter opens another
  };
  const Case cases[] = {
      {"the browser started at start-up", false},
      {"a browser opened by Enter", true},
  };
  for (const Case& c : cases) {
    LauncherFlow flow;
    TempDir profile("palvorn-e2e-profile");
    const int port = test_support::stable_loopback_port();
    LaunchSpec spec = flow.browser_spec(port, profile);
    LauncherProcess launcher(spec);
    ASSERT_TRUE(launcher.wait_for_stdout("Don't close this terminal.", 60))
        << c.what << "\n"
        << launcher.out_so_far() << launcher.err_so_far();
    if (c.reopened_by_enter) {
      ASSERT_EQ(game_pages(port, flow.game.url(), 1).size(), 1u) << c.what;
      kill_browser(profile.path(), port);
      ASSERT_TRUE(launcher.wait_for_stdout(injection::NO_CLIENT_WARNING, 20)) << c.what;
      launcher.write_stdin("\n");
      ASSERT_TRUE(launcher.wait_for_stdout("Opened new Minibia Client.\n", 20)) << c.what;
    }
    auto pages = game_pages(port, flow.game.url(), 1, 30);
    ASSERT_EQ(pages.size(), 1u) << c.what;
    ASSERT_TRUE(test_support::wait_in_page(pages[0], INJECTED, 10)) << c.what;

    const auto sent = std::chrono::steady_clock::now();
    launcher.send_signal_to_group(SIGINT);
    const auto result = launcher.wait(5);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_FALSE(result.timed_out) << c.what;
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_LT(seconds, 1.0) << c.what;
    EXPECT_TRUE(lock_is_free()) << c.what;
    // A browser that took the interrupt as well shuts down within this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    pages = game_pages(port, flow.game.url(), 1, 2);
    ASSERT_EQ(pages.size(), 1u) << c.what << ": the browser keeps running";
    EXPECT_EQ(test_support::evaluate_in_page(pages[0], INJECTED), true) << c.what;
    test_support::kill_chromium_on_profile(profile.path());
  }
}

TEST(WatchE2ETest, OnceWithTheLocalServerServesUntilInterrupted) {
  LauncherFlow flow;
  HeadlessChromium chromium({flow.game.url()});
  LauncherProcess launcher(
      flow.spec({"--attach", "--once", "--debug-port", std::to_string(chromium.debug_port())}));
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running 0.0.0.\n", 30)) << launcher.err_so_far();
  auto pages = game_pages(chromium.debug_port(), flow.game.url(), 1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(test_support::evaluate_in_page(pages[0], INJECTED), true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Still serving: the page can still reach the server.
  EXPECT_EQ(
      test_support::evaluate_in_page(
          pages[0],
          "fetch(window.__PALVORN_CONTROLLER_ORIGIN__ + '/palvorn/health').then(r => r.status)"),
      200);
  launcher.send_signal(SIGINT);
  const auto result = launcher.wait(5);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(count(result.out, "PalVorn running 0.0.0."), 1u);
  EXPECT_EQ(result.out.find("Press Enter"), std::string::npos);
}

TEST(WatchE2ETest, OnceWithoutAServerEndsRightAfterTheRunningLine) {
  LauncherFlow flow;
  HeadlessChromium chromium({flow.game.url()});
  auto pages = game_pages(chromium.debug_port(), flow.game.url(), 1);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_TRUE(test_support::wait_loaded(pages[0]));
  // Another launcher's server on port 3999 injected this page already.
  test_support::evaluate_in_page(pages[0],
                                 "window.__PALVORN_INSTALLER_INJECTED__ = 'http://localhost:3999';"
                                 "window.__PALVORN_RUNTIME_READY__ = true; 0");
  LaunchSpec spec = flow.spec({"--attach", "--once", "--no-server", "--debug-port",
                               std::to_string(chromium.debug_port()), "--server-port", "3999"});
  spec.timeout_seconds = 30;
  const auto result = test_support::run_binary(spec);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.substr(result.out.size() - std::string("PalVorn running 0.0.0.\n").size()),
            "PalVorn running 0.0.0.\n");
}

}  // namespace
}  // namespace palvorn
