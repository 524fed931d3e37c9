// The Linux executable that players get depends on glibc alone, on no symbol version newer than
// the baseline, and the unwinder's lookup that keeps it there finds what glibc's own finds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The newest glibc symbol version that the launcher may need (docs/releasing.md).
constexpr int GLIBC_BASELINE[] = {2, 34};

// Standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string launcher_path() { return std::string(PALVORN_BINARY_DIR) + "/palvorn"; }

TEST(LinuxExecutableTest, NeedsOnlyGlibcLibraries) {
  if (!PALVORN_STATIC_RUNTIME) GTEST_SKIP() << "built with the shared C++ runtime (sanitizers)";
  const std::string dynamic = output_of("objdump -p '" + launcher_path() + "'");
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  const std::set<std::string> glibc = {
      "libc.so.6",  "libm.so.6",  "ld-linux-x86-64.so.2", "libpthread.so.0",
      "libdl.so.2", "librt.so.1", "ld-linux-aarch64.so.1"};
  const std::regex needed(R"(NEEDED\s+(\S+))");
  std::vector<std::string> others;
  for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) {
    if (glibc.count((*it)[1]) == 0) others.push_back((*it)[1]);
  }
  EXPECT_EQ(others, std::vector<std::string>{}) << "libraries other than glibc's own";
}

TEST(LinuxExecutableTest, NeedsNoGlibcVersionNewerThanTheBaseline) {
  if (!PALVORN_STATIC_RUNTIME) GTEST_SKIP() << "built with the shared C++ runtime (sanitizers)";
  const std::string symbols = output_of("objdump -T '" + launcher_path() + "'");
  // "(GLIBC_2.34) __libc_start_main" for a function it calls, "GLIBC_2.2.5 stderr" for data
  // that it holds a copy of.
  const std::regex version(R"(\(?GLIBC_(\d+)\.(\d+)(?:\.\d+)?\)?\s+(\S+))");
  int found = 0;
  std::vector<std::string> newer;
  for (std::sregex_iterator it(symbols.begin(), symbols.end(), version), end; it != end; ++it) {
    ++found;
    const int major = std::stoi((*it)[1]);
    const int minor = std::stoi((*it)[2]);
    if (major > GLIBC_BASELINE[0] || (major == GLIBC_BASELINE[0] && minor > GLIBC_BASELINE[1])) {
      newer.push_back((*it)[3].str() + "@GLIBC_" + (*it)[1].str() + "." + (*it)[2].str());
    }
  }
  ASSERT_GT(found, 0) << "objdump -T lists the glibc symbols: " << symbols.substr(0, 400);
  EXPECT_EQ(newer, std::vector<std::string>{});
  // The executable's own lookup is not offered to the libraries it loads in place of glibc's.
  EXPECT_EQ(symbols.find("_dl_find_object"), std::string::npos);
}

// glibc's own _dl_find_object (2.35 and later), beside the one that the launcher defines.
using FindObject = int (*)(void*, dl_find_object*);

int in_this_file() { return 1; }

TEST(LinuxExecutableTest, FindObjectAgreesWithGlibc) {
  auto glibc =
      reinterpret_cast<FindObject>(::dlvsym(RTLD_DEFAULT, "_dl_find_object", "GLIBC_2.35"));
  ASSERT_NE(glibc, nullptr) << "the glibc that runs the tests has _dl_find_object";
  ASSERT_NE(glibc, &_dl_find_object) << "the test calls both";
  int on_the_stack = 0;
  struct Case {
    const char* what;
    void* address;
  };
  const Case cases[] = {
      {"a function of the executable", reinterpret_cast<void*>(&in_this_file)},
      {"a function of libc", reinterpret_cast<void*>(&std::abort)},
      {"a function of a library loaded later",
       ::dlsym(::dlopen("libglib-2.0.so.0", RTLD_NOW), "g_free")},
      {"an address no object maps", &on_the_stack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object expected{};
    dl_find_object ours{};
    const int expected_status = glibc(c.address, &expected);
    ASSERT_EQ(_dl_find_object(c.address, &ours), expected_status);
    if (expected_status != 0) continue;
    EXPECT_EQ(ours.dlfo_eh_frame, expected.dlfo_eh_frame);
    EXPECT_EQ(ours.dlfo_map_start, expected.dlfo_map_start);
    EXPECT_EQ(ours.dlfo_map_end, expected.dlfo_map_end);
  }
}

}  // namespace
