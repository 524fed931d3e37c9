// The launcher turns glibc's per-thread caches of freed blocks off, a setting that glibc reads
// from GLIBC_TUNABLES when a program starts and at no other time: it starts its own program
// again, once, in the same process, with the setting added. The browser it starts must still
// get the player's environment, with the player's GLIBC_TUNABLES as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "launcher/platform/memory.h"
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

TEST(HeapE2e, TheLauncherStartsAgainWithoutThreadCachesAndItsBrowserGetsThePlayersTunables) {
  struct Case {
    const char* name;
    std::optional<std::string> player_tunables;
    bool starts_again;  // where glibc's allocator runs
  };
  const std::vector<Case> cases = {
      {"none set", std::nullopt, true},
      {"another setting", "glibc.malloc.perturb=0", true},
      {"the player's own cache size", "glibc.malloc.tcache_count=2", false},
  };
  test_support::GamePage game;
  TempDir files("palvorn-e2e-heap");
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

    // What the launcher's process was last started with: the second start leaves the player's
    // own GLIBC_TUNABLES in a variable of its own, in the same process.
    std::ifstream own("/proc/" + std::to_string(launcher.pid()) + "/environ");
    const std::vector<std::string> launcher_start = entries_of(own);
    const bool starts_again = c.starts_again && platform::heap_is_configurable();
    EXPECT_EQ(value_of(launcher_start, platform::PLAYER_TUNABLES_VARIABLE).has_value(),
              starts_again);
    if (starts_again && !c.player_tunables) {
      EXPECT_EQ(value_of(launcher_start, "GLIBC_TUNABLES"),
                std::optional<std::string>(platform::NO_THREAD_CACHE_TUNABLE));
    }

    std::ifstream browser_start(recorded);
    ASSERT_TRUE(browser_start.is_open());
    const std::vector<std::string> browser_env = entries_of(browser_start);
    EXPECT_EQ(value_of(browser_env, "GLIBC_TUNABLES"), c.player_tunables);
    EXPECT_EQ(value_of(browser_env, platform::PLAYER_TUNABLES_VARIABLE), std::nullopt);

    launcher.send_signal(SIGINT);
    EXPECT_EQ(launcher.wait(10).status, 0);
    test_support::kill_chromium_on_profile(profile.path());
  }
}

}  // namespace
}  // namespace palvorn
