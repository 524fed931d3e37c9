// Test helpers for the file system and the environment: a temporary directory that removes
// itself, and an environment variable set (or unset) for a scope. Tests use them so that they
// never touch the real home, profile or log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::test_support {

// A fresh directory under the system's temporary directory, readable only by the user, removed
// with everything in it on destruction. Not copyable; movable.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "palvorn-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative (relative uses "/" separators).
  std::filesystem::path operator/(std::string_view relative) const;
  // Writes `contents` to path() / relative, making parent directories; returns the full path.
  std::filesystem::path write_file(std::string_view relative, std::string_view contents) const;
  // The contents of path() / relative; throws std::runtime_error when it cannot be read.
  std::string read_file(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) one environment variable; the previous state (value or
// absence) comes back on destruction. Not thread-safe with other changes to the environment:
// use it on the test's main thread, before starting threads that read the variable.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the variable again within the same scope; the original state still comes back.
  void set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A temporary HOME and USERPROFILE (the home directory on Windows), with LOCALAPPDATA and
// APPDATA unset, for one test: everything the launcher writes under the user's directories
// lands in `home`, which is removed afterwards.
struct ScopedHome {
  ScopedHome();
  TempDir home;
  ScopedEnv home_env;
  ScopedEnv userprofile_env;
  ScopedEnv localappdata_env;
  ScopedEnv appdata_env;
};

}  // namespace palvorn::test_support
