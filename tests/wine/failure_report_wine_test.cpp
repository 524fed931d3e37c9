// The start-up failure report of a packaged Windows launcher under Wine: palvorn-pack.exe packs
// palvorn.exe with an unusable configuration file, and the packaged run shows its message box in
// the Xvfb display (read back through its window text by another Windows program, which then
// presses OK), writes the failure line to standard error and one entry to the log below
// %LOCALAPPDATA%, and ends with status 1 once the box is gone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/failure_log.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_child.h"
#include "tests/support/wine_run.h"

namespace palvorn::test_support {
namespace {

constexpr char MISSING_CONFIG[] =
    "Packaged installer is missing production config. Rebuild with bun run build:installer.";

TEST(WineFailureReportE2e, BadPackagedConfigurationShowsTheBoxAndWritesTheLog) {
  if (const std::string reason = wine_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0')
      << "the message box needs an X display: run under xvfb-run, as ./test --preset windows does";
  TempDir work("palvorn-wine-report");
  TestResources resources;
  resources.raw_config = "{\"mode\": \"production\",";  // cut short: no usable configuration
  write_test_resources(work / "resources", resources);
  pack_windows_launcher(work / "resources", work / "palvorn.exe");
  WindowsUser user;

  // The box shows only in a display that the prefix's Wine server was started in.
  restart_wine_server();
  LaunchSpec reader_spec = windows_launch(windows_binary("palvorn-test-child.exe"),
                                          {"box", "PalVorn startup failed", "90"});
  LauncherProcess reader(reader_spec);
  LaunchSpec spec = windows_launch(work / "palvorn.exe", {"--once"}, user.env());
  spec.timeout_seconds = 120;
  const RunResult run = run_binary(spec);
  const RunResult box = reader.wait(30);

  const std::string line = std::string("PalVorn could not start: ") + MISSING_CONFIG;
  const auto log = user.local_app_data / "Palvorn/palvorn.log";
  EXPECT_EQ(box.status, 0) << "no message box appeared: " << box.err;
  EXPECT_EQ(decode_hex_lines(box.out),
            std::vector<std::string>{line + "\n\nTechnical details were saved to:\n" +
                                     windows_path(log)});
  EXPECT_EQ(run.status, 1) << run.err;
  // The C runtime's text mode ends a console line with CR LF on Windows.
  EXPECT_EQ(run.err, line + "\r\n");
  EXPECT_TRUE(is_one_failure_entry(read_file_or_empty(log), MISSING_CONFIG, "S0"));
}

}  // namespace
}  // namespace palvorn::test_support
