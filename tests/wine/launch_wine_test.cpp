// The Windows launcher's own browser start under Wine: it finds a stand-in chrome.exe where
// discovery looks below the user's home folder, starts it with the profile folder below
// %LOCALAPPDATA%, the debug port and the game as an app window, after writing the game origin's
// Local Network Access entry into the new profile's Preferences. The stand-in records its
// command line and starts the real Chromium of this machine (its Unix paths translated by Wine's
// own call), in which the launcher then injects the public stand-in game page.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/loopback_preferences.h"
#include "tests/support/page_eval.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/windows_child.h"
#include "tests/support/wine_run.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

TEST(WineLaunchE2e, FindsTheBrowserStartsItOnItsOwnProfileAndInjects) {
  if (const std::string reason = wine_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  GamePage game;
  const std::string game_url = game.url();
  WindowsUser user;
  const fs::path chrome = user.home / "AppData/Local/Google/Chrome/Application/chrome.exe";
  fs::create_directories(chrome.parent_path());
  fs::copy_file(windows_binary("palvorn-test-child.exe"), chrome);
  const fs::path record = user.root / "browser-command-line.txt";
  const fs::path bundle = user.root / "bundle.js";
  user.root.write_file("bundle.js", BUNDLE);
  const fs::path profile = user.local_app_data / "Palvorn/chrome-profile";
  // The launcher leaves the browser running, as it must; the test ends it on every way out.
  struct BrowserEnd {
    fs::path profile;
    ~BrowserEnd() { kill_chromium_on_profile(profile); }
  } browser_end{profile};
  const int debug_port = unused_loopback_port();

  std::map<std::string, std::string> env = user.env();
  env["PALVORN_TEST_BROWSER"] = windows_path(chromium_wrapper());
  env["PALVORN_TEST_BROWSER_RECORD"] = windows_path(record);
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
  LauncherProcess launcher(windows_launch(
      windows_binary("palvorn.exe"),
      {"--url", game_url, "--debug-port", std::to_string(debug_port), "--server-port", "0",
       "--bundle-file", windows_path(bundle), "--update-manifest-url", unreachable, "--once"},
      env));
  const bool running = launcher.wait_for_stdout("PalVorn running", 120);
  EXPECT_EQ(decode_hex_lines(read_file_or_empty(record)),
            (std::vector<std::string>{windows_path(chrome),
                                      "--remote-debugging-port=" + std::to_string(debug_port),
                                      "--user-data-dir=" + windows_path(profile), "--no-first-run",
                                      "--no-default-browser-check", "--app=" + game_url}));
  ASSERT_TRUE(running) << launcher.out_so_far() << launcher.err_so_far();
  EXPECT_EQ(saved_setting(profile, game_url), 1);
  const auto page = loaded_page(debug_port, game_url);
  ASSERT_TRUE(page);
  EXPECT_TRUE(wait_in_page(*page, INJECTED_FROM_LOCALHOST, 30)) << launcher.err_so_far();
}

}  // namespace
}  // namespace palvorn::test_support
