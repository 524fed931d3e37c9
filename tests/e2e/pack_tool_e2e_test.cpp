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

const char USAGE[] = "usage: palvorn-pack --launcher FILE --resources DIR --output FILE\n";

RunResult run_pack(const std::vector<std::string>& args) {
  LaunchSpec spec;
  spec.program = tool_binary("pack");
  spec.args = args;
  return run_binary(spec);
}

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
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.err, std::string(USAGE) + "palvorn-pack: error: " + c.error + "\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(PackToolE2e, BadInputsFailClearlyAndWriteNothing) {
  TempDir dir("palvorn-pack-test");
  write_test_resources(dir / "good", TestResources{});
  fs::create_directories(dir / "no-certs/dist");
  fs::create_directories(dir / "no-certs/assets");
  fs::create_directories(dir / "no-assets/dist");
  const fs::path packed = dir / "packed";
  pack_launcher(dir / "good", packed);
  struct stat st {};
  ASSERT_EQ(stat(packed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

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
    EXPECT_FALSE(fs::exists(out)) << c.error;
    EXPECT_FALSE(fs::exists(out.string() + ".partial")) << c.error;
  }
}

}  // namespace
}  // namespace palvorn::test_support
