// The pack tool on macOS programs and the signature check: a universal file of zig-linked
// slices (tests/macho), and the macOS launcher when build-macos/palvorn (or
// PALVORN_MACOS_BUILD_DIR/palvorn) exists, is packed, every slice's signature checked, the
// archive read back and a cut copy refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) {
  return fs::path(PALVORN_SOURCE_DIR) / "tests/macho" / name;
}

RunResult run_tool(const std::string& name, const std::vector<std::string>& args) {
  LaunchSpec spec;
  spec.program = tool_binary(name);
  spec.args = args;
  return run_binary(spec);
}

TestResources resources() {
  TestResources resources;
  resources.ca_bundle_pem = "test CA bundle\n";
  return resources;
}

const char SOUND_SLICE[] =
    "(x86_64|arm64): the code signature covers [0-9]+ bytes in [0-9]+ pages?; every hash "
    "matches\\.\n";

// Packs the universal `launcher` into dir/palvorn and checks it: both slices' signatures cover
// their archives, the archive reads back, and a copy cut in half is refused as incomplete.
void expect_packed_and_sound(const fs::path& launcher, const TempDir& dir) {
  write_test_resources(dir / "resources", resources());
  const fs::path packed = dir / "palvorn";
  pack_launcher(dir / "resources", packed, launcher);
  RunResult result = run_tool("macho-verify", {packed.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(std::regex_match(result.out, std::regex(std::string("(") + SOUND_SLICE +
                                                      "){2}resource archive: 4 files\\.\n")))
      << result.out;
  EXPECT_NE(result.out.find("x86_64: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("arm64: "), std::string::npos) << result.out;

  const std::string bytes = dir.read_file("palvorn");
  const fs::path cut = dir.write_file("cut", bytes.substr(0, bytes.size() / 2));
  result = run_tool("macho-verify", {cut.string()});
  EXPECT_EQ(result.status, 1);
  const std::string incomplete =
      "palvorn-macho-verify: The packaged resources are incomplete: the PalVorn executable is "
      "truncated. Download PalVorn again.\n";
  EXPECT_TRUE(result.out.size() >= incomplete.size() &&
              result.out.substr(result.out.size() - incomplete.size()) == incomplete)
      << result.out;
}

TEST(PackMachoE2e, PackedUniversalFilePassesTheCheckAndAChangedByteFailsIt) {
  TempDir dir("palvorn-pack-macho");
  expect_packed_and_sound(fixture("hello-universal"), dir);
  // The unpacked file has a signature on arm64 alone and no archive.
  RunResult result = run_tool("macho-verify", {fixture("hello-universal").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex("x86_64: it has no code signature\\.\n"
                             "arm64: the code signature covers 16512 bytes in 2 pages; every "
                             "hash matches\\.\n"
                             "resource archive: none\\.\n")))
      << result.out;

  // One flipped byte inside the x86_64 slice's archive: its page hash and its checksum fail.
  std::string bytes = dir.read_file("palvorn");
  ASSERT_EQ(bytes.substr(0, 4), "\xca\xfe\xba\xbe");
  bytes[4096 + 8312 + 100] ^= 0x01;  // the archive starts where __LINKEDIT ended, at 8312
  const fs::path changed = dir.write_file("changed", bytes);
  result = run_tool("macho-verify", {changed.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex("x86_64: the CodeDirectory: page 2 \\(bytes 8192 to [0-9]+\\) does not match its "
                 "hash\\.\n"
                 "arm64: the code signature covers [0-9]+ bytes in [0-9]+ pages?; every hash "
                 "matches\\.\n"
                 "palvorn-macho-verify: The packaged resources are damaged: their checksum does "
                 "not match\\. Download PalVorn again\\.\n")))
      << result.out;
}

TEST(PackMachoE2e, TheMacosLauncherPacksWithEverySliceSigned) {
  const char* dir_setting = std::getenv("PALVORN_MACOS_BUILD_DIR");
  const fs::path build = dir_setting != nullptr && *dir_setting != '\0'
                             ? fs::path(dir_setting)
                             : fs::path(PALVORN_SOURCE_DIR) / "build-macos";
  if (!fs::exists(build / "palvorn")) {
    GTEST_SKIP() << "no macOS launcher at " << (build / "palvorn").string()
                 << ": ./test --preset macos builds it";
  }
  TempDir dir("palvorn-pack-macho");
  expect_packed_and_sound(build / "palvorn", dir);
  // The unpacked launcher carries no archive and is not taken for a cut one.
  const RunResult result = run_tool("macho-verify", {(build / "palvorn").string()});
  const std::string none = "resource archive: none.\n";
  EXPECT_TRUE(result.out.size() >= none.size() &&
              result.out.substr(result.out.size() - none.size()) == none)
      << result.out;
}

TEST(PackMachoE2e, SlicesThatCannotBeSignedAgainAreRefused) {
  TempDir dir("palvorn-pack-macho");
  write_test_resources(dir / "resources", resources());
  const fs::path packed = dir / "packed";
  pack_launcher(dir / "resources", packed, fixture("hello-arm64"));
  struct Case {
    fs::path launcher;
    std::string error;
  };
  const Case cases[] = {
      {fixture("hello-x86_64-nopad"),
       "cannot pack the x86_64 slice: it has no code signature and no room for one in its load "
       "commands (link it with -headerpad_max_install_names)"},
      {packed, "the launcher already carries a resource archive: " + packed.string()},
  };
  const fs::path out = dir / "out";
  for (const Case& c : cases) {
    const RunResult result = run_tool(
        "pack", {"--launcher", c.launcher.string(), "--resources", (dir / "resources").string(),
                 "--output", out.string(), "--unchecked-config"});
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, "palvorn-pack: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(out)) << c.error;
  }
}

}  // namespace
}  // namespace palvorn::test_support
