#include "launcher/platform/paths.h"

#include <gtest/gtest.h>

#include "launcher/platform/os.h"
#include "tests/support/temp_dir.h"

namespace palvorn::platform {
namespace {

using test_support::ScopedEnv;

// The browser profile, the diagnostic log and the browser search all rely on this order. On
// Windows USERPROFILE comes first: a HOME that a POSIX-style shell sets must not hide the
// user's AppData.
TEST(PathsTest, HomeDirectoryPrefersHomeThenUserProfileThenTheAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> user_profile;
    std::optional<std::filesystem::path> expected;  // absent: the account's directory
    std::optional<std::filesystem::path> expected_on_windows;
  };
  const Case cases[] = {
      {"both set", "/home/player", "C:\\Users\\player", "/home/player", "C:\\Users\\player"},
      {"USERPROFILE without HOME", std::nullopt, "C:\\Users\\player", "C:\\Users\\player",
       "C:\\Users\\player"},
      {"HOME without USERPROFILE", "/home/player", std::nullopt, "/home/player", "/home/player"},
      {"an empty HOME counts as unset", "", "C:\\Users\\player", "C:\\Users\\player",
       "C:\\Users\\player"},
      {"an empty USERPROFILE counts as unset", "/home/player", "", "/home/player", "/home/player"},
      {"neither: the user database", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"both empty: the user database", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    ScopedEnv user_profile("USERPROFILE", c.user_profile);
    const auto& expected = current_os() == Os::WINDOWS ? c.expected_on_windows : c.expected;
    EXPECT_EQ(home_directory(), expected ? expected : account_home_directory());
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
