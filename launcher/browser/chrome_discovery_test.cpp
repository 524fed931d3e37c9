// The browser search and the common command line.
#include <gtest/gtest.h>

#include "launcher/browser/chrome.h"
#include "tests/support/browser_profile.h"
#include "tests/support/error_of.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;

// Expects this platform's list to be CHROME_PATH followed only by program names for the search
// path, with Brave's names first and Chromium's last; unlike the macOS list below, it holds no
// application bundle paths.
TEST(ChromeDiscovery, CandidatesOnThisPlatformInOrder) {
  std::vector<std::string> names;
  for (const auto& c : chrome_candidates()) names.push_back(c.value);
  EXPECT_EQ(names, (std::vector<std::string>{"CHROME_PATH", "brave-browser", "brave-browser-stable",
                                             "brave", "brave.exe", "chrome", "chrome.exe",
                                             "google-chrome", "chromium", "chromium-browser"}));
  // Only the first entry's kind is checked: CHROME_PATH is read as an environment variable, not
  // searched for as a program on the path.
  EXPECT_EQ(chrome_candidates().front().kind, CandidateKind::ENVIRONMENT);
}

// The winner depends on candidate order, not on which files exist first or on the order they were
// made.
TEST(ChromeDiscovery, TakesTheFirstCandidateThatExists) {
  struct Case {
    std::vector<std::string> on_path;
    std::string expected;  // a name on the path; empty: not found
  };
  // For example, {"chromium", "brave-browser"} gives brave-browser because Brave's names come
  // before Chromium's in the candidate list; "firefox" and "msedge" are not candidates at all, so
  // that case and the empty one fail.
  const Case cases[] = {
      {{"chromium", "brave-browser"}, "brave-browser"},
      {{"chromium", "brave-browser-stable", "brave"}, "brave-browser-stable"},
      {{"brave.exe", "chrome"}, "brave.exe"},
      {{"chromium-browser", "chromium", "google-chrome"}, "google-chrome"},
      {{"chromium-browser", "chrome.exe"}, "chrome.exe"},
      {{"chromium-browser"}, "chromium-browser"},
      {{"firefox", "msedge"}, ""},
      {{}, ""},
  };
  // A fake home, so that no browser installed below the real home can be found, and CHROME_PATH
  // unset, so that the environment candidate is skipped without a warning.
  ScopedHome home;
  ScopedEnv chrome_path("CHROME_PATH", std::nullopt);
  for (const auto& c : cases) {
    // A new bin folder for each case, so that executables from an earlier case cannot win a later
    // one.
    TempDir bin("palvorn-bin");
    for (const auto& name : c.on_path) make_executable(bin, name);
    // PATH holds only this folder, so browsers installed on the test machine stay out of the
    // search.
    ScopedEnv path("PATH", bin.path().string());
    if (c.expected.empty()) {
      EXPECT_EQ(error_of([] { find_chrome(); }), NOT_FOUND);
    } else {
      // The search returns the full path inside the bin folder, not the bare program name.
      EXPECT_EQ(find_chrome(), (bin.path() / c.expected).string());
    }
  }
}

// macOS: the application bundles in /Applications and in the home's Applications folder, after
// the names on the search path of their own browser family, as the macOS search would run it.
TEST(ChromeDiscovery, MacosSearchesTheApplicationBundlesBelowTheHome) {
  // These bundle paths are relative: with a leading "/" they name the system-wide /Applications,
  // and as they stand they are looked up below the home, which is why the expected paths below are
  // home / relative.
  const std::string brave = "Applications/Brave Browser.app/Contents/MacOS/Brave Browser";
  const std::string chrome = "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const std::string edge = "Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  const std::string chromium = "Applications/Chromium.app/Contents/MacOS/Chromium";
  std::vector<std::string> names;
  for (const auto& c : chrome_candidates(platform::Os::MACOS)) names.push_back(c.value);
  // The order here is Brave's search names, then Brave's bundles, then the rest of the search
  // names, then the system Chrome, Edge and Chromium bundles, then the same three below the home.
  EXPECT_EQ(names, (std::vector<std::string>{"CHROME_PATH", "brave-browser", "brave-browser-stable",
                                             "brave", "brave.exe", "/" + brave, brave, "chrome",
                                             "chrome.exe", "google-chrome", "chromium",
                                             "chromium-browser", "/" + chrome, "/" + edge,
                                             "/" + chromium, chrome, edge, chromium}));

  struct Case {
    std::vector<std::string> in_home;
    std::vector<std::string> on_path;
    std::string expected;  // relative to the home, or to the bin folder when on the path
    bool on_path_expected;
  };
  // The first case finds Chrome's home bundle, which comes before Edge's and Chromium's. In the
  // fifth, "chromium" on the path beats the home's Chrome bundle because every search name comes
  // before the non-Brave bundles.
  const Case cases[] = {
      {{chromium, edge, chrome}, {}, chrome, false},
      {{chromium, edge}, {}, edge, false},
      {{chromium}, {}, chromium, false},
      // The home's Brave comes before every Chrome on the path; a Chrome on the path before
      // the home's Chrome bundle.
      {{brave}, {"chromium"}, brave, false},
      {{chrome}, {"chromium"}, "chromium", true},
      {{}, {}, "", false},
  };
  ScopedEnv chrome_path("CHROME_PATH", std::nullopt);
  for (const auto& c : cases) {
    // A fresh home for each case, so that bundles made for one case are gone in the next.
    ScopedHome home;
    TempDir bin("palvorn-bin");
    for (const auto& relative : c.in_home) make_executable(home.home, relative);
    for (const auto& name : c.on_path) make_executable(bin, name);
    ScopedEnv path("PATH", bin.path().string());
    if (c.expected.empty()) {
      EXPECT_EQ(error_of([] { find_chrome(platform::Os::MACOS); }), NOT_FOUND);
    } else {
      const fs::path base = c.on_path_expected ? bin.path() : home.home.path();
      EXPECT_EQ(find_chrome(platform::Os::MACOS), (base / c.expected).string()) << c.expected;
    }
    // The bundles are a macOS search: elsewhere the same home holds no browser.
    if (c.on_path.empty()) {
      // This runs only for cases with nothing on the path; otherwise the Linux search would also
      // find the path's program.
      EXPECT_EQ(error_of([] { find_chrome(platform::Os::LINUX); }), NOT_FOUND);
    }
  }
}

// CHROME_PATH names a file in a subfolder whose name has a space, off the search path, and still
// beats chromium on the path.
TEST(ChromeDiscovery, ChromePathComesFirstAndAMissingOneIsSkippedWithAWarning) {
  ScopedHome home;
  TempDir bin("palvorn-bin");
  make_executable(bin, "chromium");
  const fs::path custom = make_executable(bin, "custom/my browser");
  ScopedEnv path("PATH", bin.path().string());
  ScopedEnv chrome_path("CHROME_PATH", custom.string());
  EXPECT_EQ(find_chrome(), custom.string());

  // A CHROME_PATH that names a missing file gives one warning line on standard error, nothing on
  // standard output, and the search goes on to chromium.
  const std::string missing = (bin.path() / "missing-browser").string();
  chrome_path.set(missing);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string found = find_chrome();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "CHROME_PATH names " + missing + ", which does not exist; looking for another browser.\n");
  EXPECT_EQ(found, (bin.path() / "chromium").string());

  // Empty is the same as not set: nothing to say.
  chrome_path.set("");
  // An empty CHROME_PATH falls through to the search, like an unset one, with no warning.
  testing::internal::CaptureStderr();
  found = find_chrome();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(found, (bin.path() / "chromium").string());
}

// brave-browser exists as a plain file without execute permission, and brave exists as a
// directory. Both would come before chromium, but neither counts.
TEST(ChromeDiscovery, SearchPathNamesCountOnlyAsExecutables) {
  ScopedHome home;
  ScopedEnv chrome_path("CHROME_PATH", std::nullopt);
  TempDir bin("palvorn-bin");
  bin.write_file("brave-browser", "not executable");
  fs::create_directories(bin.path() / "brave");
  make_executable(bin, "chromium");
  ScopedEnv path("PATH", bin.path().string());
  EXPECT_EQ(find_chrome(), (bin.path() / "chromium").string());
}

// A profile path with a space stays one argument, with no quoting added.
TEST(ChromeCommandLine, CommonArgumentsInOrder) {
  EXPECT_EQ(browser_args("/usr/bin/brave", 9222, "/home/p/.palvorn/profile dir"),
            (std::vector<std::string>{"/usr/bin/brave", "--remote-debugging-port=9222",
                                      "--user-data-dir=/home/p/.palvorn/profile dir",
                                      "--no-first-run", "--no-default-browser-check"}));
}

}  // namespace
}  // namespace palvorn::browser
