#include "launcher/config/resources.h"

#include <gtest/gtest.h>

namespace palvorn::config {
namespace {

namespace fs = std::filesystem;

TEST(UnpackagedResources, ResolveAgainstTheProjectRootAboveTheBuildFolder) {
  // The test binary lies in a build folder directly below the project root, like the launcher.
  EXPECT_FALSE(is_packaged());
  EXPECT_EQ(executable_path().stem(), "palvorn_unit_tests");
  EXPECT_TRUE(executable_path().is_absolute());
  EXPECT_EQ(project_root(), fs::canonical(PALVORN_SOURCE_DIR));
  EXPECT_EQ(resource_path(PRODUCTION_BUNDLE), project_root() / "dist" / "palvorn.production.js");
  EXPECT_EQ(resource_path(LOGO_ICO), project_root() / "assets" / "palvorn-logo.ico");
  // Only a packaged build ships its own CA bundle; unpackaged runs use the system store.
  EXPECT_FALSE(ca_bundle_path().has_value());
}

}  // namespace
}  // namespace palvorn::config
