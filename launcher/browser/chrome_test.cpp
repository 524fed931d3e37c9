/*
 * Tests start_chrome and open_chrome_instance against a RecordingLauncher, which records each
 * ProcessSpec and returns a FakeProcess instead of starting anything, and a FakeDebugPort, an HTTP
 * server that serves the browser's /json/version and /json/list. The launcher's on_start hook
 * turns the fake port on, so the wait for the debug port sees the browser appear only after the
 * start. The fixture points CHROME_PATH at an executable stub and shortens the waits so that
 * time-outs end within about a second. The cases cover the command line's last argument, icon
 * branding, the early-exit message, profile folders and their permissions, and the loopback
 * preference written before a start.
 */
#include "launcher/browser/chrome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "launcher/browser/browser_stage.h"
#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/config/resources.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/util/digest.h"
#include "tests/support/browser_profile.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {

using namespace std::chrono_literals;
namespace {

using test_support::error_of;

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;
using test_support::TestResponse;

// Records every start; starts nothing.
struct FakeProcess : platform::Process {
  // Points into the launcher's counter, which terminate and kill both raise, so tests count ends
  // across every process a launcher gave out.
  std::atomic<int>* terminated;
  std::optional<std::string> exit_output;  // set: the process has exited, having written this
  int exit_status;
  FakeProcess(std::atomic<int>* t, std::optional<std::string> output, int status)
      : terminated(t), exit_output(std::move(output)), exit_status(status) {}
  int pid() const override { return 4242; }
  // Set output means already exited, so the start code sees a browser that ended before its debug
  // port opened.
  bool running() override { return !exit_output; }
  int wait() override { return exit_status; }
  // Never reports an exit within a time limit.
  std::optional<int> wait_for(std::chrono::milliseconds) override { return std::nullopt; }
  void terminate() override { ++*terminated; }
  void kill() override { ++*terminated; }
  std::string captured_output() override { return exit_output.value_or(""); }
};

struct RecordingLauncher : platform::ProcessLauncher {
  std::vector<platform::ProcessSpec> specs;
  std::atomic<int> terminated{0};
  std::function<void()> on_start;
  std::optional<std::string> exit_output;  // set: every started process exits at once
  int exit_status = 0;                     // with this status
  // The spec is recorded before on_start runs. Each fake process copies the launcher's current
  // exit_output and exit_status, so a test can change them between starts.
  std::unique_ptr<platform::Process> start(const platform::ProcessSpec& spec) override {
    specs.push_back(spec);
    if (on_start) on_start();
    return std::make_unique<FakeProcess>(&terminated, exit_output, exit_status);
  }
};

// A browser's debug endpoints that come up only once the launcher has started "the browser".
struct FakeDebugPort {
  HttpTestServer http;
  // Atomic because the server's handler thread reads it while the test and on_start set it.
  std::atomic<bool> up{false};
  // No pages by default, so a wait for a game page times out unless a test sets a listing.
  std::string list = "[]";
  FakeDebugPort() {
    http.route("/json/version", [this](const test_support::TestRequest&) {
      // Until the browser is "started", /json/version answers 503, which the debug-port wait must
      // treat as not yet up.
      return up ? TestResponse::json(200, R"({"webSocketDebuggerUrl": "ws://127.0.0.1:1/b"})")
                : TestResponse::text(503, "starting");
    });
    http.route("/json/list",
               [this](const test_support::TestRequest&) { return TestResponse::json(200, list); });
  }
  int port() const { return http.port(); }
};

struct ChromeLaunchFake : ::testing::Test {
  ScopedHome home;
  TempDir bin{"palvorn-bin"};
  // Members are built in declaration order, so chrome exists before chrome_path points CHROME_PATH
  // at it, and the home is replaced before either.
  fs::path chrome = make_executable(bin, "browser");
  ScopedEnv chrome_path{"CHROME_PATH", chrome.string()};
  FakeDebugPort debug;
  RecordingLauncher launcher;
  void SetUp() override {
    // Short waits, so that the time-out tests finish in about a second.
    settings.start_chrome = {500ms, 1s, 1s, 100ms};
    launcher.on_start = [this] { debug.up = true; };
  }
  BrowserSettings settings;
  // A /json/list with a single page at url, which is what the wait for a game page looks for.
  std::string game_list(const std::string& url) {
    return R"([{"type": "page", "url": ")" + url +
           R"(", "webSocketDebuggerUrl": "ws://localhost:1/p"}])";
  }
};

TEST_F(ChromeLaunchFake, CommandLineEndsWithTheWayTheGameOpens) {
  const std::string url = "http://127.0.0.1:1/play?pwa=1";
  debug.list = game_list(url);
  struct Case {
    bool installed, app_window;
    std::string url, last;  // last empty: the common command line only
  };
  // An installed web app opens by its id only in an app window; otherwise the game opens as
  // --app=url or as a bare url for a tab. With no URL, nothing is added to the common command
  // line.
  const Case cases[] = {
      {false, true, url, "--app=" + url},
      {false, false, url, url},
      {true, false, url, url},
      {true, true, url, std::string("--app-id=") + MINIBIA_PWA_APP_ID},
      {false, true, "", ""},
  };
  for (const auto& c : cases) {
    InstalledProfile p;
    // The nested folder does not exist yet; start_chrome has to make it, which is checked after
    // the start.
    const fs::path profile = p.dir.path() / "nested/profile";
    if (c.installed) {
      fs::create_directories(profile / "Default/Web Applications/Manifest Resources" /
                             MINIBIA_PWA_APP_ID / "Icons");
      std::ofstream(profile / "Default/Web Applications/Manifest Resources" / MINIBIA_PWA_APP_ID /
                    "Icons/1.png")
          << "original";
    }
    launcher.specs.clear();
    // Off again for each case, since the previous start's on_start turned it on.
    debug.up = false;
    auto process =
        start_chrome(debug.port(), profile.string(), c.url, c.app_window, settings, launcher);
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(launcher.specs.size(), 1u);
    std::vector<std::string> expected =
        browser_args(chrome.string(), debug.port(), profile.string());
    if (!c.last.empty()) expected.push_back(c.last);
    EXPECT_EQ(launcher.specs[0].argv, expected);
    // Read until the debug port answers, for the reason of a browser that exits before.
    EXPECT_EQ(launcher.specs[0].output, platform::ProcessOutput::CAPTURE);
    EXPECT_TRUE(fs::is_directory(profile));
    if (c.installed) {
      // Branded only for the app window.
      const std::string icon =
          InstalledProfile::read(profile / "Default/Web Applications/Manifest Resources" /
                                 MINIBIA_PWA_APP_ID / "Icons/1.png");
      // The icon changes exactly when the game opens as an app window.
      EXPECT_EQ(icon != "original", c.app_window);
    }
  }
  // A start that succeeds never terminates its browser.
  EXPECT_EQ(launcher.terminated, 0);
}

// With a browser already answering, both calls return null: the fresh folder is not made, the icon
// is not branded, and /json/list is never asked for.
TEST_F(ChromeLaunchFake, BrowserAlreadyOnTheDebugPortMeansNothingIsStarted) {
  debug.up = true;
  InstalledProfile p;
  p.add(p.resources() / "Icons/1.png");
  const fs::path profile = p.dir.path();
  EXPECT_EQ(start_chrome(debug.port(), (profile / "fresh").string(), "http://g/play", true,
                         settings, launcher),
            nullptr);
  EXPECT_EQ(start_chrome(debug.port(), profile.string(), "http://g/play", true, settings, launcher),
            nullptr);
  EXPECT_TRUE(launcher.specs.empty());
  EXPECT_FALSE(fs::exists(profile / "fresh"));
  EXPECT_EQ(InstalledProfile::read(p.resources() / "Icons/1.png"), "original");
  EXPECT_TRUE(debug.http.requests_to("/json/list").empty());
}

// The first start times out on the debug port. The second gets a port but only a lobby page, so it
// times out on the game page. Each time-out terminates the started process once.
TEST_F(ChromeLaunchFake, TimeOutsTerminateTheStartedBrowser) {
  TempDir profile("palvorn-profile");
  launcher.on_start = nullptr;  // the debug port never opens
  EXPECT_EQ(error_of([&] {
              start_chrome(debug.port(), profile.path().string(), "http://g/play", true, settings,
                           launcher);
            }),
            "Chrome did not open remote debugging on port " + std::to_string(debug.port()) + ".");
  EXPECT_EQ(launcher.terminated, 1);

  launcher.on_start = [this] { debug.up = true; };
  debug.list =
      R"([{"type": "page", "url": "http://g/lobby", "webSocketDebuggerUrl": "ws://localhost:1/p"}])";
  EXPECT_EQ(error_of([&] {
              start_chrome(debug.port(), profile.path().string(), "http://g/play", true, settings,
                           launcher);
            }),
            "Chrome opened no debuggable Minibia PWA page.");
  EXPECT_EQ(launcher.terminated, 2);
  // A listing every 0.1 seconds through the one-second wait: ten on an idle machine; three or
  // more, however slow each listing is, shows the wait polls to its end.
  EXPECT_GE(debug.http.requests_to("/json/list").size(), 3u);
}

// An exited FakeProcess ends the wait at once, and the hour-long port wait makes sure nothing else
// could. Status -9 is reported as signal 9, status 0 still fails, and the superuser line is added
// whatever the output. pid 4242 matches FakeProcess, so the logged line counts as the browser's
// own.
TEST_F(ChromeLaunchFake, ABrowserThatExitsBeforeItsDebugPortFailsAtOnceWithItsReason) {
  TempDir profile("palvorn-profile");
  launcher.on_start = nullptr;  // the debug port never opens
  // A wait that ran its course would outlast the test's own time-out.
  settings.start_chrome.debug_port = 3600s;
  const std::string fixed =
      "Chrome did not open remote debugging on port " + std::to_string(debug.port()) + ".";
  const std::string as_root = "\nRun PalVorn as a normal user: the browser does not run as root.";
  struct Case {
    const char* output;
    int status;
    bool as_superuser;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[4242:4242:1216/134418.338156:ERROR:zygote_host_impl_linux.cc:103] Running as root "
       "without --no-sandbox is not supported.\n",
       1, true,
       fixed +
           " The browser exited with status 1. The browser said: Running as root without "
           "--no-sandbox is not supported." +
           as_root},
      {"", 1, false, fixed + " The browser exited with status 1."},
      {"", 0, true, fixed + " The browser exited with status 0." + as_root},
      {"", -9, false, fixed + " The browser was ended by signal 9."},
  };
  for (const Case& c : cases) {
    launcher.exit_output = c.output;
    launcher.exit_status = c.status;
    settings.as_superuser = c.as_superuser;
    EXPECT_EQ(error_of([&] {
                start_chrome(debug.port(), profile.path().string(), "http://g/play", true, settings,
                             launcher);
              }),
              c.error);
  }
  // Every process had already exited, so none was terminated.
  EXPECT_EQ(launcher.terminated, 0);  // nothing left to end
}

// A profile folder that cannot be made is named, with the system's reason; nothing is started.
TEST_F(ChromeLaunchFake, AProfileFolderThatCannotBeMadeIsNamed) {
  // The profile would go below a regular file, so making it fails with "Not a directory" before
  // any start.
  TempDir dir("palvorn-profile-parent");
  const fs::path file = dir.write_file("a-file", "x");
  const fs::path profile = file / "profile";
  EXPECT_EQ(error_of([&] {
              start_chrome(debug.port(), profile.string(), "http://g/play", true, settings,
                           launcher);
            }),
            "The browser profile folder " + profile.string() +
                " cannot be made: Not a directory. Choose another with --profile.");
  EXPECT_TRUE(launcher.specs.empty());
}

TEST_F(ChromeLaunchFake, MissingBrowserFailsBeforeAnythingStarts) {
  chrome_path.set("/nonexistent/browser");
  // PATH names a folder that does not exist, so no search name is found either.
  ScopedEnv path("PATH", bin.path().string() + "/empty");
  TempDir profile("palvorn-profile");
  EXPECT_EQ(error_of([&] {
              start_chrome(debug.port(), (profile.path() / "p").string(), "http://g/play", true,
                           settings, launcher);
            }),
            NOT_FOUND);
  EXPECT_TRUE(launcher.specs.empty());
}

TEST_F(ChromeLaunchFake, AnotherInstanceStartsAtOnceWithoutTouchingThePort) {
  const std::string url = "http://g/play?pwa=1";
  struct Case {
    bool installed, app_window;
    std::string last;
  };
  const Case cases[] = {{false, true, "--app=" + url},
                        {false, false, url},
                        {true, true, std::string("--app-id=") + MINIBIA_PWA_APP_ID}};
  // The argv is always the five common arguments plus the one for how the game opens. Output is
  // discarded because the process is not kept. Because the fake server listens, no preferences are
  // written, so the profile exists only where the case made it.
  for (const auto& c : cases) {
    InstalledProfile p;
    const fs::path profile = p.dir.path() / "not-made";
    if (c.installed)
      fs::create_directories(profile / "Default/Web Applications/Manifest Resources" /
                             MINIBIA_PWA_APP_ID);
    launcher.specs.clear();
    open_chrome_instance(debug.port(), profile.string(), url, c.app_window, settings, launcher);
    ASSERT_EQ(launcher.specs.size(), 1u);
    EXPECT_EQ(launcher.specs[0].argv.back(), c.last);
    EXPECT_EQ(launcher.specs[0].argv.size(), 6u);
    EXPECT_EQ(launcher.specs[0].output, platform::ProcessOutput::DISCARD);
    EXPECT_EQ(fs::exists(profile), c.installed);
  }
  // No HTTP request reaches the port, so the check for a listening browser does not query an
  // endpoint.
  EXPECT_EQ(debug.http.request_count(), 0u);
}

// The allow entry of the game origin, when the profile's preferences hold one.
std::optional<int> loopback_setting(const fs::path& profile, const std::string& pattern) {
  std::ifstream in(preferences_path(profile));
  if (!in) return std::nullopt;
  const Json prefs = Json::parse(in);
  const Json::json_pointer at("/profile/content_settings/exceptions/loopback_network");
  if (!prefs.contains(at) || !prefs[at].contains(pattern + ",*")) return std::nullopt;
  return prefs[at][pattern + ",*"]["setting"].get<int>();
}

TEST_F(ChromeLaunchFake, ABrowserStartsOnAProfileThatAllowsTheGameOriginLoopbackAccess) {
  const std::string url = "http://127.0.0.1:1/play?pwa=1";
  debug.list = game_list(url);
  TempDir dir("palvorn-profile");
  const fs::path profile = dir / "p";
  // A saved Block, as a headless browser leaves it after refusing the game page.
  dir.write_file("p/Default/Preferences",
                 R"({"profile":{"content_settings":{"exceptions":{"loopback_network":{)"
                 R"("http://127.0.0.1:1,*":{"setting":2}}}}}})");
  std::optional<int> at_start;
  launcher.on_start = [&] {
    // Read inside on_start, so this is the value on disk at the moment of the start, not after it.
    at_start = loopback_setting(profile, "http://127.0.0.1:1");
    debug.up = true;
  };
  ASSERT_NE(start_chrome(debug.port(), profile.string(), url, true, settings, launcher), nullptr);
  EXPECT_EQ(at_start, 1);
}

TEST_F(ChromeLaunchFake, AnotherInstanceAllowsLoopbackOnlyWhenNoBrowserRuns) {
  const std::string url = "http://127.0.0.1:1/play?pwa=1";
  TempDir dir("palvorn-profile");
  const fs::path profile = dir / "p";
  // A browser listens on the debug port: its profile is in use, and it holds the grant.
  open_chrome_instance(debug.port(), profile.string(), url, true, settings, launcher);
  EXPECT_FALSE(fs::exists(profile));
  // Nothing listens: the browser that starts reads the entry.
  open_chrome_instance(test_support::unused_loopback_port(), profile.string(), url, true, settings,
                       launcher);
  EXPECT_EQ(loopback_setting(profile, "http://127.0.0.1:1"), 1);
  EXPECT_EQ(launcher.specs.size(), 2u);
}

TEST_F(ChromeLaunchFake, AProfileMadeHereIsOwnerOnlyAndAnExistingOneIsLeftAsItIs) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps a profile private by the access list of its parent folder";
#endif
  TempDir parent("palvorn-profiles");
  const std::string url = "http://127.0.0.1:1/play";
  debug.list = game_list(url);
  // Made below a parent that does not exist yet. Only the profile folder itself is checked for
  // 0700.
  const fs::path started = parent.path() / "new/started";
  ASSERT_NE(start_chrome(debug.port(), started.string(), url, true, settings, launcher), nullptr);
  // No browser on the port: the next instance writes the profile's preferences first.
  const int nobody = test_support::unused_loopback_port();
  const fs::path opened = parent.path() / "opened";
  open_chrome_instance(nobody, opened.string(), url, true, settings, launcher);
  for (const fs::path& profile : {started, opened}) {
    EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all) << profile;
  }
  const fs::path existing = parent.path() / "existing";
  fs::create_directory(existing);
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // A folder that already exists keeps its group read and execute bits; only folders made here are
  // set to owner-only.
  open_chrome_instance(nobody, existing.string(), url, true, settings, launcher);
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace
}  // namespace palvorn::browser
