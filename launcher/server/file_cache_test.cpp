#include "launcher/server/file_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "launcher/platform/errors.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the file's modification time `age` into the past, as for a file that has long been there.
void age(const fs::path& file, std::chrono::seconds by) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

TEST(FileCache, ServesTheFileAsOnDiskNow) {
  test_support::TempDir dir;
  struct Case {
    std::string name;
    // Changes the file after the first read; the second read must give `expected`.
    std::function<void(const fs::path&)> change;
    std::string expected;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, "old!"},
      {"same size, another time",
       [&](const fs::path& f) {
         dir.write_file(f.filename().string(), "new!");
         age(f, 7200s);
       },
       "new!"},
      {"same size and time, replaced by a rename",
       [&](const fs::path& f) {
         const auto time = fs::last_write_time(f);
         auto other = dir.write_file("other", "new!");
         fs::last_write_time(other, time);
         fs::rename(other, f);
       },
       "new!"},
      {"same size, rewritten just now",
       [&](const fs::path& f) { dir.write_file(f.filename().string(), "new!"); }, "new!"},
      {"another size", [&](const fs::path& f) { dir.write_file(f.filename().string(), "newer"); },
       "newer"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    FileCache cache;
    const auto file = dir.write_file("f" + std::to_string(n++), "old!");
    age(file, 3600s);
    auto first = cache.read(file);
    EXPECT_EQ(*first, "old!") << tc.name;
    tc.change(file);
    auto second = cache.read(file);
    EXPECT_EQ(*second, tc.expected) << tc.name;
    // An unchanged file comes from memory.
    if (tc.expected == "old!") {
      EXPECT_EQ(first.get(), second.get()) << tc.name;
    }
  }
  // A file written twice within the time granularity keeps size and time: while it is that
  // recent, every read goes to the disk.
  FileCache cache;
  const auto fresh = dir.write_file("fresh", "aaaa");
  EXPECT_EQ(*cache.read(fresh), "aaaa");
  dir.write_file("fresh", "bbbb");
  EXPECT_EQ(*cache.read(fresh), "bbbb");
}

TEST(FileCache, AFileThatIsGoneFailsWithTheSystemText) {
  test_support::TempDir dir;
  FileCache cache;
  const auto file = dir.write_file("f", "bytes");
  age(file, 3600s);
  EXPECT_EQ(*cache.read(file), "bytes");
  fs::remove(file);
  try {
    cache.read(file);
    ADD_FAILURE() << "read a removed file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: " + file.string());
  }
}

}  // namespace
}  // namespace palvorn::server
