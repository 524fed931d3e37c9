#include "launcher/platform/private_directory.h"

#include <gtest/gtest.h>

#include "tests/support/os_support.h"
#include "tests/support/temp_dir.h"

namespace palvorn::platform {
namespace {

namespace fs = std::filesystem;

// Each call makes a new directory, named by its prefix, that only the user can open (mode 0700
// on POSIX, an access list with the user alone on Windows), whatever the parent grants.
TEST(PrivateDirectory, EachIsNewAndTheUsersAlone) {
  test_support::TempDir parent("palvorn-private-directory-test");
  const auto first = create_private_directory(parent.path(), "run-");
  const auto second = create_private_directory(parent.path(), "run-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const fs::path& dir : {*first, *second}) {
    EXPECT_EQ(dir.parent_path(), parent.path());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(dir.filename().string().rfind("run-", 0), 0u) << dir;
    EXPECT_GT(dir.filename().string().size(), std::string("run-").size()) << dir;
    EXPECT_EQ(test_support::access_of(dir), test_support::owner_only_access(true));
  }
}

TEST(PrivateDirectory, AbsentWithTheReasonWhenTheParentIsMissing) {
  test_support::TempDir parent("palvorn-private-directory-test");
  std::string reason = "stale";
  EXPECT_FALSE(create_private_directory(parent.path() / "missing", "run-", &reason));
#ifdef _WIN32
  EXPECT_EQ(reason, "");
#else
  EXPECT_EQ(reason, "No such file or directory");
#endif
  EXPECT_FALSE(create_private_directory(parent.path() / "missing", "run-"));  // no reason asked
}

}  // namespace
}  // namespace palvorn::platform
