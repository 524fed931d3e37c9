// The launcher runs as the one program the player started: its process keeps the name of its
// file, and the browser it starts gets the launcher's environment as the player gave it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn {
namespace {

namespace fs = std::filesystem;
using test_support::LauncherProcess;
using test_support::LaunchSpec;
using test_support::TempDir;

// The NAME=value entries of an environment block as /proc/PID/environ gives it.
std::vector<std::string> entries_of(std::istream& in) {
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (!entry.empty()) entries.push_back(entry);
  }
  return entries;
}

// The value of `name` among `entries`; nullopt when it is not set.
std::optional<std::string> value_of(const std::vector<std::string>& entries,
                                    const std::string& name) {
  for (const auto& entry : entries) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(OneStartE2e, TheLauncherKeepsItsNameAndItsBrowserGetsThePlayersEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> player_tunables;
  };
  const std::vector<Case> cases = {
      {"none set", std::nullopt},
      {"the player's own allocator setting", "glibc.malloc.tcache_count=2"},
  };
  test_support::GamePage game;
  TempDir files("palvorn-e2e-one-start");
  const fs::path bundle =
      files.write_file("palvorn.production.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
  // The browser records the environment it was started with, then runs as usual.
  const fs::path recorded = files.path() / "browser-environment";
  const fs::path browser =
      files.write_file("record-environment.sh",
                       "#!/bin/sh\ncat /proc/$$/environ > '" + recorded.string() + "'\nexec '" +
                           test_support::chromium_wrapper().string() + "' \"$@\"\n");
  fs::permissions(browser, fs::perms::owner_all);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(recorded);
    TempDir profile("palvorn-e2e-profile");
    LaunchSpec spec;
    spec.args = {"--url",         game.url(),
                 "--server-port", "0",
                 "--bundle-file", bundle.string(),
                 "--debug-port",  std::to_string(test_support::stable_loopback_port()),
                 "--profile",     profile.path().string(),
                 "--once"};
    spec.env["CHROME_PATH"] = browser.string();
    spec.env["GLIBC_TUNABLES"] = c.player_tunables;
    spec.env["PALVORN_UPDATE_MANIFEST_URL"] =
        "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/latest.json";
    LauncherProcess launcher(spec);
    ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running 0.0.0.\n", 60))
        << launcher.out_so_far() << launcher.err_so_far();

    // A program that starts itself again through /proc/self/exe is named "exe" from then on.
    std::ifstream comm("/proc/" + std::to_string(launcher.pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "palvorn");

    std::ifstream browser_start(recorded);
    ASSERT_TRUE(browser_start.is_open());
    const std::vector<std::string> browser_env = entries_of(browser_start);
    EXPECT_EQ(value_of(browser_env, "GLIBC_TUNABLES"), c.player_tunables);

    launcher.send_signal(SIGINT);
    EXPECT_EQ(launcher.wait(10).status, 0);
    test_support::kill_chromium_on_profile(profile.path());
  }
}

}  // namespace
}  // namespace palvorn
