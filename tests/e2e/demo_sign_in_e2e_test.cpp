// The demo end to end in a real headless Chromium: demo/run --check with the freshly built
// launcher. The stand-in game's "Log in" button signs in through the sample bundle and the
// launcher against the demo's stand-in controller API; the check then finds no token in the
// page's globals, localStorage, sessionStorage, cookies or any response body seen through the
// DevTools Network domain, and sees a call made after every access token expired succeed with
// exactly one refresh, unnoticed by the page. A new game page then shows the player signed in
// without a password, through the session that the launcher keeps.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

// The demo's launcher watches, as a player's does, and so takes the controller lock.
TEST(DemoSignInControllerLockE2e, SampleBundleSignsInAndThePageNeverHoldsAToken) {
  TempDir dir;
  LaunchSpec spec;
  spec.program = std::filesystem::path(PALVORN_SOURCE_DIR) / "demo/run";
  spec.args = {"--check"};
  spec.env["PALVORN_DEMO_LAUNCHER"] = launcher_binary().string();
  spec.env["DEMO_SCREENSHOT"] = (dir / "shot.png").string();
  spec.timeout_seconds = 240;
  RunResult result = run_binary(spec);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("Palvorn badge is shown in the stand-in game"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Signed in through the launcher;"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("A new game page is signed in through the launcher's session"),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "shot.png"));
}

}  // namespace
}  // namespace palvorn::test_support
