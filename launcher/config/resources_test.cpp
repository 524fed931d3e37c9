#include "launcher/config/resources.h"

#include <gtest/gtest.h>

#include "launcher/config/resource_folder.h"
#include "tests/support/os_support.h"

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

// The folder that a packaged run extracts its resources into: a new one each time, named after
// its prefix, and the user's alone (mode 0700 on POSIX, an access list with the
// user alone on Windows).
TEST(PackagedResourceFolder, EachIsNewAndTheUsersAlone) {
  const fs::path first = make_resource_folder("palvorn-resources-test");
  const fs::path second = make_resource_folder("palvorn-resources-test");
  EXPECT_NE(first, second);
  for (const fs::path& dir : {first, second}) {
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir.filename().string().rfind("palvorn-resources-test-", 0), 0u) << dir;
    EXPECT_EQ(test_support::access_of(dir), test_support::owner_only_access(true));
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace palvorn::config
