// The real launcher binary at the browser stage: attaching with no browser on the debug port,
// and searching for a browser where there is none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

// Keeps the run on this machine: an update manifest URL where nothing listens (the unpackaged
// check reports it and goes on) and a local server on a port of the system's choosing.
std::vector<std::string> local_run(std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "--update-manifest-url",
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json",
      "--server-port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

fs::path log_file(const fs::path& home) { return home / ".palvorn/Palvorn/palvorn.log"; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Takes the controller lock (no --once), hence the suite name.
TEST(BrowserControllerLockE2e, AttachWithoutABrowserFailsWithALogEntry) {
  const std::string port = std::to_string(unused_loopback_port());
  LaunchSpec spec;
  spec.args = local_run({"--attach", "--debug-port", port});
  spec.timeout_seconds = 60;
  LauncherProcess run(spec);
  const RunResult result = run.wait(60);
  const std::string line =
      "PalVorn could not start: No Chrome debug session found. Start Chrome "
      "with --remote-debugging-port=" +
      port + ", or run without --attach.";
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(contains(result.err, line + "\n")) << result.err;
  const std::string log = read_file_or_empty(log_file(run.home()));
  EXPECT_TRUE(contains(log, "] " + line + "\n")) << log;
}

TEST(BrowserE2e, NoBrowserAnywhereFailsAndAMissingChromePathIsNamed) {
  TempDir empty_bin("palvorn-empty-bin");
  const std::string missing = (empty_bin.path() / "no-such-browser").string();
  LaunchSpec spec;
  spec.args =
      local_run({"--once", "--no-server", "--debug-port", std::to_string(unused_loopback_port())});
  spec.env["CHROME_PATH"] = missing;
  spec.env["PATH"] = empty_bin.path().string();
  LauncherProcess run(spec);
  const RunResult result = run.wait(60);
  const std::string line =
      "PalVorn could not start: Brave/Chrome/Edge was not found. Set CHROME_PATH to the browser "
      "executable.";
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(contains(result.err, line + "\n")) << result.err;
  EXPECT_TRUE(contains(result.err, "CHROME_PATH names " + missing +
                                       ", which does not exist; looking for another browser.\n"))
      << result.err;
  EXPECT_FALSE(contains(result.out, missing)) << result.out;
  EXPECT_TRUE(contains(read_file_or_empty(log_file(run.home())), "] " + line + "\n"));
}

}  // namespace
}  // namespace palvorn::test_support
