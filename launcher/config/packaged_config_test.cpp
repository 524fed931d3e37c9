#include "launcher/config/packaged_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace palvorn::config {
namespace {

using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;

TEST(PackagedConfig, ParsesOnlyUtf8JsonObjects) {
  const std::pair<std::string, PackagedConfig> cases[] = {
      {R"({"mode": "production", "version": "1.2.3"})",
       {{"mode", "production"}, {"version", "1.2.3"}}},
      {"\xEF\xBB\xBF{\"a\": 1}", {{"a", 1}}},
      {" \n{\"a\": \"caf\xc3\xa9\"}\n", {{"a", "caf\xc3\xa9"}}},
      {"{}", PackagedConfig::object()},
      {"", PackagedConfig::object()},
      {"[1, 2]", PackagedConfig::object()},
      {"\"production\"", PackagedConfig::object()},
      {"null", PackagedConfig::object()},
      {"{\"a\": 1", PackagedConfig::object()},
      {"{\"a\": 1} trailing", PackagedConfig::object()},
      {"not json", PackagedConfig::object()},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", PackagedConfig::object()},
      {"{\"a\": \"\xc3\"}", PackagedConfig::object()},
      {"{\"a\": \"\xff\"}", PackagedConfig::object()},
      {"{\"a\": \"\xed\xa0\x80\"}", PackagedConfig::object()},
      {"\xFF\xFE{}", PackagedConfig::object()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_packaged_config(text), expected) << text;
  }
}

TEST(PackagedConfig, LoadsFromAFile) {
  TempDir dir;
  auto good = dir.write_file("dist/palvorn-config.json", "\xEF\xBB\xBF{\"version\": \"2.0.1\"}");
  auto bad = dir.write_file("dist/bad.json", "{oops");
  EXPECT_EQ(load_packaged_config_from(good), PackagedConfig({{"version", "2.0.1"}}));
  EXPECT_EQ(load_packaged_config_from(bad), PackagedConfig::object());
  EXPECT_EQ(load_packaged_config_from(dir / "dist/missing.json"), PackagedConfig::object());
  EXPECT_EQ(load_packaged_config_from(dir / "dist"), PackagedConfig::object());
}

TEST(PackagedConfig, Version) {
  const std::pair<PackagedConfig, std::string> cases[] = {
      {{{"version", "1.4.0"}}, "1.4.0"}, {PackagedConfig::object(), "0.0.0"},
      {{{"version", ""}}, "0.0.0"},      {{{"version", nullptr}}, "0.0.0"},
      {{{"version", 2}}, "0.0.0"},
  };
  for (const auto& [config, version] : cases) EXPECT_EQ(version_of(config), version);
  EXPECT_FALSE(app_version().empty());
}

TEST(PackagedConfig, DefaultProfileDirectory) {
  ScopedHome home;
  const std::filesystem::path h = home.home.path();
  struct Case {
    std::optional<std::string> localappdata;
    std::optional<std::string> appdata;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/data/local", "/data/roaming", "/data/local/Palvorn/chrome-profile"},
      {std::nullopt, "/data/roaming", "/data/roaming/Palvorn/chrome-profile"},
      {"", "/data/roaming", "/data/roaming/Palvorn/chrome-profile"},
      {"", "", h / ".local/share/palvorn/chrome-profile"},
      {std::nullopt, std::nullopt, h / ".local/share/palvorn/chrome-profile"},
  };
  for (const auto& c : cases) {
    ScopedEnv local("LOCALAPPDATA", c.localappdata);
    ScopedEnv roaming("APPDATA", c.appdata);
    EXPECT_EQ(default_chrome_profile_directory(), c.expected)
        << c.localappdata.value_or("(unset)") << " " << c.appdata.value_or("(unset)");
  }
}

}  // namespace
}  // namespace palvorn::config
