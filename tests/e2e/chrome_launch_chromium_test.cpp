// The browser launch against a real headless Chromium: the command line that start_chrome
// builds really starts the browser, with the game page as an app window or a tab, and the
// installed web app is branded and started by its id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/browser/chrome.h"
#include "launcher/browser/page_targets.h"
#include "launcher/config/resources.h"
#include "launcher/platform/process.h"
#include "launcher/util/digest.h"
#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

namespace fs = std::filesystem;
using test_support::read_file_or_empty;
using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;

// Starts real processes, recording each command line; an --app-id that no real profile holds is
// started as the game URL, because headless Chromium cannot open a web app that was never
// installed (the fixture only has the app's files).
struct RealRecordingLauncher : platform::ProcessLauncher {
  // Each spec as start_chrome passed it, in order, before any --app-id rewrite, so tests see the
  // real command line.
  std::vector<platform::ProcessSpec> specs;
  // The URL started in place of an --app-id argument; it must be set before a test that expects
  // the app-id path.
  std::string app_id_stand_in;
  std::unique_ptr<platform::Process> start(const platform::ProcessSpec& spec) override {
    specs.push_back(spec);
    platform::ProcessSpec real = spec;
    // Only the last argument is checked for the "--app-id=" prefix, and only the copy is changed,
    // so specs keeps the original.
    if (real.argv.back().rfind("--app-id=", 0) == 0) real.argv.back() = "--app=" + app_id_stand_in;
    return platform::real_process_launcher().start(real);
  }
};

// The profile path lies under a "fresh" folder that does not exist yet, so a test can see whether
// start_chrome creates it; CHROME_PATH points at the Chromium wrapper, and the port is one where
// nothing listens.
struct ChromeLaunchChromium : ::testing::Test {
  ScopedHome home;
  test_support::GamePage game;
  TempDir dir{"palvorn-launch"};
  std::string profile = (dir.path() / "fresh/profile").string();
  ScopedEnv chrome_path{"CHROME_PATH", test_support::chromium_wrapper().string()};
  RealRecordingLauncher launcher;
  int port = test_support::unused_loopback_port();
  // Kills any Chromium still running on this profile so that it does not outlive the test.
  void TearDown() override { test_support::kill_chromium_on_profile(profile); }
};

TEST_F(ChromeLaunchChromium, StartsWithAFreshProfileAsAnAppWindow) {
  auto process = start_chrome(port, profile, game.url(), true, BrowserSettings{}, launcher);
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(process->running());
  EXPECT_TRUE(fs::is_directory(profile));
  ASSERT_EQ(launcher.specs.size(), 1u);
  EXPECT_EQ(launcher.specs[0].argv.front(), test_support::chromium_wrapper().string());
  EXPECT_EQ(launcher.specs[0].argv.back(), "--app=" + game.url());
  // The game page must show up as a target on the browser's debug port, which proves the browser
  // really started with it.
  EXPECT_FALSE(list_minibia_targets(port, game.url()).empty());
}

TEST_F(ChromeLaunchChromium, StartsWithTheGameInATab) {
  auto process = start_chrome(port, profile, game.url(), false, BrowserSettings{}, launcher);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(launcher.specs.at(0).argv.back(), game.url());
  EXPECT_FALSE(list_minibia_targets(port, game.url()).empty());
}

// Lays out the folders of an installed web app with placeholder icons; start_chrome must then
// start it by id and replace both icons with the launcher's logos.
TEST_F(ChromeLaunchChromium, InstalledWebAppIsBrandedAndStartedByItsId) {
  const fs::path resources =
      fs::path(profile) / "Default/Web Applications/Manifest Resources" / MINIBIA_PWA_APP_ID;
  const fs::path integration =
      fs::path(profile) / "Default/Web Applications" / (std::string("_crx_") + MINIBIA_PWA_APP_ID);
  fs::create_directories(resources / "Icons");
  fs::create_directories(integration);
  std::ofstream(resources / "Icons/256.png") << "original";
  std::ofstream(integration / "Minibia.ico") << "original";
  launcher.app_id_stand_in = game.url();
  auto process = start_chrome(port, profile, game.url(), true, BrowserSettings{}, launcher);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(launcher.specs.at(0).argv.back(), std::string("--app-id=") + MINIBIA_PWA_APP_ID);
  EXPECT_EQ(read_file_or_empty(resources / "Icons/256.png"),
            read_file_or_empty(config::resource_path(config::LOGO_PNG)));
  const std::string ico = read_file_or_empty(config::resource_path(config::LOGO_ICO));
  EXPECT_EQ(read_file_or_empty(integration / "Minibia.ico"), ico);
  // Beside the .ico, an .md5 file must hold the raw MD5 of the new icon.
  EXPECT_EQ(read_file_or_empty(integration / "Minibia.ico.md5"), util::md5_raw(ico));
}

// A browser already answering on the debug port means start_chrome returns null, starts no process
// and creates no profile.
TEST_F(ChromeLaunchChromium, NothingStartsWhenABrowserAlreadyAnswers) {
  test_support::HeadlessChromium running;
  EXPECT_EQ(start_chrome(running.debug_port(), profile, game.url(), true, BrowserSettings{}, launcher), nullptr);
  EXPECT_TRUE(launcher.specs.empty());
  EXPECT_FALSE(fs::exists(profile));
}

// With an empty URL the command line is exactly browser_args, with no page or app argument after
// it.
TEST_F(ChromeLaunchChromium, WithoutUrlReturnsOnceTheDebugPortAnswers) {
  auto process = start_chrome(port, profile, "", true, BrowserSettings{}, launcher);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(launcher.specs.at(0).argv,
            browser_args(test_support::chromium_wrapper().string(), port, profile));
}

}  // namespace
}  // namespace palvorn::browser
