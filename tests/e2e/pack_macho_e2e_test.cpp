// The pack tool on macOS programs and the signature check: a universal file of zig-linked
// slices (tests/macho) is packed, every slice's signature checked, and the archive read back.
#include <gtest/gtest.h>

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

TEST(PackMachoE2e, PackedUniversalFilePassesTheCheckAndAChangedByteFailsIt) {
  TempDir dir("palvorn-pack-macho");
  write_test_resources(dir / "resources", resources());
  const fs::path packed = dir / "palvorn";
  pack_launcher(dir / "resources", packed, fixture("hello-universal"));

  RunResult result = run_tool("macho-verify", {packed.string()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::regex sound(
      "x86_64: the code signature covers [0-9]+ bytes in [0-9]+ pages; every hash matches\\.\n"
      "arm64: the code signature covers [0-9]+ bytes in [0-9]+ pages; every hash matches\\.\n"
      "resource archive: 4 files\\.\n");
  EXPECT_TRUE(std::regex_match(result.out, sound)) << result.out;

  // The unpacked file has a signature on arm64 alone and no archive.
  result = run_tool("macho-verify", {fixture("hello-universal").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_match(
      result.out, std::regex("x86_64: it has no code signature\\.\n"
                             "arm64: the code signature covers 16512 bytes in 2 pages; every "
                             "hash matches\\.\n"
                             "resource archive: none\\.\n")))
      << result.out;

  // One flipped byte inside the x86_64 slice's archive: its page hash and its checksum fail.
  std::string bytes = dir.read_file("palvorn");
  bytes[4096 + 9000] ^= 0x01;  // the archive starts at 8312, where __LINKEDIT ended
  const fs::path changed = dir.write_file("changed", bytes);
  result = run_tool("macho-verify", {changed.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex("x86_64: the CodeDirectory: page 2 \\(bytes 8192 to 12287\\) does not match its "
                 "hash\\.\n"
                 "arm64: the code signature covers [0-9]+ bytes in [0-9]+ pages; every hash "
                 "matches\\.\n"
                 "palvorn-macho-verify: The packaged resources are damaged: their checksum does "
                 "not match\\. Download PalVorn again\\.\n")))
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
    const RunResult result =
        run_tool("pack", {"--launcher", c.launcher.string(), "--resources",
                          (dir / "resources").string(), "--output", out.string()});
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, "palvorn-pack: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(out)) << c.error;
  }
}

}  // namespace
}  // namespace palvorn::test_support
