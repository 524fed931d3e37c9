#include "launcher/platform/paths.h"

#include <gtest/gtest.h>

#include "launcher/platform/os.h"
#include "tests/support/temp_dir.h"

namespace palvorn::platform {
namespace {

using test_support::ScopedEnv;

// The browser profile, the diagnostic log and the browser search all rely on this order.
TEST(PathsTest, HomeDirectoryPrefersHomeThenUserProfileThenTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> user_profile;
    std::optional<std::filesystem::path> expected;  // absent: the account's directory
  };
  const Case cases[] = {
      {"HOME wins", "/home/player", "C:\\Users\\player", "/home/player"},
      {"USERPROFILE without HOME", std::nullopt, "C:\\Users\\player", "C:\\Users\\player"},
      {"an empty HOME counts as unset", "", "C:\\Users\\player", "C:\\Users\\player"},
      {"neither: the user database", std::nullopt, std::nullopt, std::nullopt},
      {"both empty: the user database", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ScopedEnv user_profile("USERPROFILE", c.user_profile);
    EXPECT_EQ(home_directory(), c.expected ? c.expected : account_home_directory());
  }
}

TEST(PathsTest, AccountHomeDirectoryComesFromTheUserDatabase) {
  if (current_os() == Os::WINDOWS) GTEST_SKIP() << "Windows has no user database to ask";
  ScopedEnv home("HOME", "/elsewhere");
  const std::optional<std::filesystem::path> account = account_home_directory();
  ASSERT_TRUE(account.has_value());
  EXPECT_TRUE(account->is_absolute()) << *account;
  EXPECT_NE(*account, "/elsewhere");
}

}  // namespace
}  // namespace palvorn::platform
