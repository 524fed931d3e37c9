// The pack tool: bad arguments and bad inputs get a clear answer and leave no output behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

// The exact usage line the tool prints: it opens stderr on every usage error and opens stdout for
// --help, and both tests compare against it literally.
const char USAGE[] = "usage: palvorn-pack --launcher FILE --resources DIR --output FILE\n";

// Runs the pack tool with only the given arguments (no home or environment is set in the spec) and
// returns its status and captured stdout and stderr.
RunResult run_pack(const std::vector<std::string>& args) {
  LaunchSpec spec;
  spec.program = tool_binary("pack");
  spec.args = args;
  return run_binary(spec);
}

// Every malformed command line must exit with status 2 and print the usage line and then exactly
// one "palvorn-pack: error: " line on stderr, with nothing on stdout. The empty case expects
// "missing --launcher", so --launcher is the first required option reported. Other cases cover a
// flag with no value at the end, the "--launcher=" form with an empty value, an unknown flag after
// a complete set, and a bare word.
TEST(PackToolE2e, BadArgumentsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "missing --launcher"},
      {{"--launcher", "a", "--resources", "b"}, "missing --output"},
      {{"--launcher", "a", "--resources", "b", "--output"}, "missing value for --output"},
      {{"--launcher=", "--resources", "b", "--output", "c"}, "empty value for --launcher"},
      {{"--launcher", "a", "--resources", "b", "--output", "c", "--sign"},
       "unknown argument: --sign"},
      {{"stray"}, "unknown argument: stray"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_pack(c.args);
    // Streaming the expected error labels whichever case failed.
    EXPECT_EQ(result.status, 2) << c.error;
    // Exact equality, so any extra text or a second error line fails the case.
    EXPECT_EQ(result.err, std::string(USAGE) + "palvorn-pack: error: " + c.error + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// Builds three resource folders: "good" from default TestResources, "no-certs" with dist and
// assets but no certs, and "no-assets" with dist only. It then packs "good" to get a launcher that
// already carries an archive. Each bad input must exit with status 1 and a single "palvorn-pack: "
// line with no usage text.
TEST(PackToolE2e, BadInputsFailClearlyAndWriteNothing) {
  TempDir dir("palvorn-pack-test");
  write_test_resources(dir / "good", TestResources{});
  fs::create_directories(dir / "no-certs/dist");
  fs::create_directories(dir / "no-certs/assets");
  fs::create_directories(dir / "no-assets/dist");
  const fs::path packed = dir / "packed";
  pack_launcher(dir / "good", packed);
  // Masking with 0777 drops the file-type bits, so only the permission bits are checked: a packed
  // file must be 0755 (rwxr-xr-x).
  struct stat st {};
  ASSERT_EQ(stat(packed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The real launcher is used wherever the launcher must pass its own check, so that the
  // resource-folder checks are reached.
  const std::string launcher = launcher_binary().string();
  const fs::path out = dir / "out";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--launcher", (dir / "missing").string(), "--resources", (dir / "good").string(),
        "--output", out.string()},
       "launcher not found: " + (dir / "missing").string()},
      {{"--launcher", launcher, "--resources", (dir / "absent").string(), "--output", out.string()},
       "resource folder not found: " + (dir / "absent").string()},
      {{"--launcher", launcher, "--resources", (dir / "no-assets").string(), "--output",
        out.string()},
       "resource folder " + (dir / "no-assets").string() + " has no assets/ folder"},
      {{"--launcher", launcher, "--resources", (dir / "no-certs").string(), "--output",
        out.string()},
       "resource folder " + (dir / "no-certs").string() +
           " has no CA bundle at certs/ca-bundle.pem"},
      {{"--launcher", packed.string(), "--resources", (dir / "good").string(), "--output",
        out.string()},
       "the launcher already carries a resource archive: " + packed.string()},
      {{"--launcher", packed.string(), "--resources", (dir / "good").string(), "--output",
        packed.string()},
       "the output must not be the launcher itself"},
  };
  for (const Case& c : cases) {
    const RunResult result = run_pack(c.args);
    EXPECT_EQ(result.status, 1) << c.error;
    EXPECT_EQ(result.err, "palvorn-pack: " + c.error + "\n");
    // After every refusal, neither the output nor a sibling named with ".partial" appended may
    // exist.
    EXPECT_FALSE(fs::exists(out)) << c.error;
    EXPECT_FALSE(fs::exists(out.string() + ".partial")) << c.error;
  }
}

// A configuration that a packaged run would refuse is refused before anything is written,
// naming the member at fault: the template as it stands, and a hash of another bundle.
TEST(PackToolE2e, AConfigurationThatAPackagedRunWouldRefuseIsNotPacked) {
  TempDir dir("palvorn-pack-test");
  const std::string launcher = launcher_binary().string();
  const fs::path out = dir / "out";
  // Binds the configuration to the default bundle text. The copy in other_bundle swaps only the
  // bundle, so its embedded hash no longer matches, while template_as_is ships the repository
  // template file byte for byte (empty if the file is absent).
  TestResources good;
  good.config = production_test_config(good.bundle);
  TestResources other_bundle = good;
  other_bundle.bundle = "window.__PALVORN_RUNTIME_READY__ = true; // another build\n";
  TestResources template_as_is;
  template_as_is.raw_config =
      read_file_or_empty(fs::path(PALVORN_SOURCE_DIR) / "dist/palvorn-config.template.json");
  struct Case {
    const char* what;
    // Held by reference; the three TestResources locals outlive the cases array.
    const TestResources& resources;
    std::string error;  // empty: packed
  };
  const Case cases[] = {
      {"a configuration made for the release", good, ""},
      {"the template as it stands", template_as_is,
       "\"updateManifestKeys\": Packaged installer has an invalid update manifest public key."},
      {"the hash of another bundle", other_bundle,
       "\"bundleSha256\": it is not the SHA-256 of dist/palvorn.production.js ("},
  };
  for (const Case& c : cases) {
    // Each case gets its own resource folder, named by the description text, spaces included.
    const fs::path resources = dir / c.what;
    write_test_resources(resources, c.resources);
    const RunResult result = run_pack(
        {"--launcher", launcher, "--resources", resources.string(), "--output", out.string()});
    if (c.error.empty()) {
      EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
      EXPECT_TRUE(fs::exists(out)) << c.what;
      // Removed so the later refusing cases can prove that they wrote nothing.
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(result.status, 1) << c.what;
    // rfind at position 0 is a prefix test. The bundleSha256 message is cut at "(" so that
    // whatever the tool adds after it is not compared.
    EXPECT_EQ(result.err.rfind("palvorn-pack: dist/palvorn-config.json: " + c.error, 0), 0u)
        << c.what << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    EXPECT_FALSE(fs::exists(out.string() + ".partial")) << c.what;
  }
}

// --help succeeds with status 0, starts stdout with the usage line, documents --unchecked-config,
// and writes nothing to stderr.
TEST(PackToolE2e, HelpDescribesTheToolOnStandardOutput) {
  const RunResult result = run_pack({"--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out.rfind(USAGE, 0), 0u) << result.out;
  EXPECT_NE(result.out.find("--unchecked-config"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace palvorn::test_support
