/*
 * Unit tests for parsing, loading and version defaults of the packaged configuration, and for the
 * default profile directory. Table-driven cases compare whole records through the defaulted
 * operator==, so any stray field fails a case. File tests write into a TempDir, and profile tests
 * pin the home with ScopedHome and set the two Windows variables with ScopedEnv per case.
 */
#include "launcher/config/packaged_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace palvorn::config {
namespace {

using test_support::ScopedEnv;
using test_support::ScopedHome;
using test_support::TempDir;

// Builds the record expected when only "version" survives parsing; every other field stays at its
// default.
PackagedConfig with_version(const std::string& version) {
  PackagedConfig config;
  config.version = version;
  return config;
}

// Only the first three cases keep their version: plain, after one byte-order mark, and with
// surrounding whitespace and non-ASCII UTF-8. Every other case must give the empty record: empty
// text, non-object top levels, truncated or trailing JSON, a doubled mark, malformed UTF-8 inside
// a string, bytes that are not UTF-8 at all and overdeep nesting.
TEST(PackagedConfig, ParsesOnlyUtf8JsonObjects) {
  const std::pair<std::string, PackagedConfig> cases[] = {
      {R"({"version": "1.2.3"})", with_version("1.2.3")},
      {"\xEF\xBB\xBF{\"version\": \"1\"}", with_version("1")},
      {" \n{\"version\": \"caf\xc3\xa9\"}\n", with_version("caf\xc3\xa9")},
      {"{}", {}},
      {"", {}},
      {"[1, 2]", {}},
      {"\"production\"", {}},
      {"null", {}},
      {"{\"version\": \"1\"", {}},
      {"{\"version\": \"1\"} trailing", {}},
      {"not json", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\": \"1\"}", {}},
      {"{\"version\": \"1\", \"a\": \"\xc3\"}", {}},
      {"{\"version\": \"1\", \"a\": \"\xff\"}", {}},
      {"{\"version\": \"1\", \"a\": \"\xed\xa0\x80\"}", {}},
      {"\xFF\xFE{}", {}},
      // Deep enough that writing bundleSha256 as JSON would exhaust the stack.
      {"{\"version\": \"1\", \"bundleSha256\": " + std::string(200000, '[') +
           std::string(200000, ']') + "}",
       {}},
  };
  // Streaming the input makes a failing case name its text.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_packaged_config(text), expected) << text;
  }
}

// Each key lands in its field; a text key holding another JSON type reads as "".
TEST(PackagedConfig, ReadsEveryKey) {
  // The unknown key is ignored; the last two key entries exercise a non-text keyId and a
  // non-object element.
  const PackagedConfig config = parse_packaged_config(R"({
    "mode": "production", "apiUrl": "https://api.example.com", "version": "2.0.0",
    "updateManifestUrl": "https://u.example.com/latest.json",
    "updateManifestOrigin": "https://u.example.com",
    "updateArtifactOrigins": ["https://cdn.example.com", 7],
    "updateManifestKeys": [{"keyId": "k1", "publicKey": "PEM"}, {"keyId": 1}, "x"],
    "bundleSha256": "abc", "unknown": true})");
  EXPECT_EQ(config.mode, "production");
  EXPECT_EQ(config.api_url, "https://api.example.com");
  EXPECT_EQ(config.version, "2.0.0");
  EXPECT_EQ(config.update_manifest_url, "https://u.example.com/latest.json");
  EXPECT_EQ(config.update_manifest_origin, "https://u.example.com");
  EXPECT_EQ(config.bundle_sha256, "abc");
  ASSERT_TRUE(config.update_artifact_origins.is_list);
  // The number 7 becomes an absent element rather than being dropped, so the list keeps its length
  // for the trust checks.
  EXPECT_EQ(config.update_artifact_origins.items,
            (std::vector<std::optional<std::string>>{"https://cdn.example.com", std::nullopt}));
  const auto& keys = config.update_manifest_keys.items;
  ASSERT_EQ(keys.size(), 3u);
  // {"keyId": 1} gives an absent key_id but "" for its missing publicKey, the distinction
  // entry_text keeps.
  EXPECT_EQ(keys[0], (ManifestKeyEntry{true, "k1", "PEM"}));
  EXPECT_EQ(keys[1], (ManifestKeyEntry{true, std::nullopt, ""}));
  EXPECT_FALSE(keys[2].is_object);

  // Every member holds the wrong JSON type: text members read "", a null or object list is present
  // but not a list, and bundleSha256 5 is written out as "5".
  const PackagedConfig mistyped = parse_packaged_config(
      R"({"mode": 1, "apiUrl": null, "version": [], "updateArtifactOrigins": null,
          "updateManifestKeys": {}, "bundleSha256": 5})");
  EXPECT_EQ(mistyped.mode, "");
  EXPECT_EQ(mistyped.api_url, "");
  EXPECT_EQ(mistyped.version, "");
  EXPECT_TRUE(mistyped.update_artifact_origins.present);
  EXPECT_FALSE(mistyped.update_artifact_origins.is_list);
  EXPECT_FALSE(mistyped.update_manifest_keys.is_list);
  EXPECT_EQ(mistyped.bundle_sha256, "5");
  EXPECT_EQ(parse_packaged_config(R"({"bundleSha256": null})").bundle_sha256, "");
}

// The file with a byte-order mark still parses; malformed, missing and directory paths all give
// the empty record without throwing.
TEST(PackagedConfig, LoadsFromAFile) {
  TempDir dir;
  auto good = dir.write_file("dist/palvorn-config.json", "\xEF\xBB\xBF{\"version\": \"2.0.1\"}");
  auto bad = dir.write_file("dist/bad.json", "{oops");
  EXPECT_EQ(load_packaged_config_from(good), with_version("2.0.1"));
  EXPECT_EQ(load_packaged_config_from(bad), PackagedConfig{});
  EXPECT_EQ(load_packaged_config_from(dir / "dist/missing.json"), PackagedConfig{});
  EXPECT_EQ(load_packaged_config_from(dir / "dist"), PackagedConfig{});
}

// Empty, null and non-text versions all fall back to "0.0.0" because text_member turns each of
// them into "".
TEST(PackagedConfig, Version) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": "1.4.0"})", "1.4.0"}, {"{}", "0.0.0"},
      {R"({"version": ""})", "0.0.0"},      {R"({"version": null})", "0.0.0"},
      {R"({"version": 2})", "0.0.0"},
  };
  for (const auto& [text, version] : cases) {
    EXPECT_EQ(version_of(parse_packaged_config(text)), version) << text;
  }
}

TEST(PackagedConfig, DefaultProfileDirectory) {
  ScopedHome home;
  const std::filesystem::path h = home.home.path();
  using platform::Os;
  struct Case {
    Os os;
    std::optional<std::string> localappdata;
    std::optional<std::string> appdata;
    std::filesystem::path expected;
  };
  const std::filesystem::path mac = h / "Library/Application Support/Palvorn/chrome-profile";
  // std::nullopt leaves a variable unset and "" sets it empty; the Linux cases show both variables
  // are consulted before the home, with empty treated as unset.
  const Case cases[] = {
      {Os::LINUX, "/data/local", "/data/roaming", "/data/local/Palvorn/chrome-profile"},
      {Os::LINUX, std::nullopt, "/data/roaming", "/data/roaming/Palvorn/chrome-profile"},
      {Os::LINUX, "", "/data/roaming", "/data/roaming/Palvorn/chrome-profile"},
      {Os::LINUX, "", "", h / ".local/share/palvorn/chrome-profile"},
      {Os::LINUX, std::nullopt, std::nullopt, h / ".local/share/palvorn/chrome-profile"},
      {Os::WINDOWS, "/data/local", std::nullopt, "/data/local/Palvorn/chrome-profile"},
      {Os::OTHER, std::nullopt, std::nullopt, h / ".palvorn/chrome-profile"},
      // macOS keeps its profile in the user's Library, whatever the Windows variables say.
      {Os::MACOS, std::nullopt, std::nullopt, mac},
      {Os::MACOS, "/data/local", "/data/roaming", mac},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so each case sets both variables to its own values.
    ScopedEnv local("LOCALAPPDATA", c.localappdata);
    ScopedEnv roaming("APPDATA", c.appdata);
    EXPECT_EQ(default_chrome_profile_directory(c.os), c.expected)
        << static_cast<int>(c.os) << " " << c.localappdata.value_or("(unset)") << " "
        << c.appdata.value_or("(unset)");
  }
}

}  // namespace
}  // namespace palvorn::config
