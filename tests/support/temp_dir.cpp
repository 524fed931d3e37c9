/*
 * Implements a self-removing temporary directory and scoped environment changes. TempDir owns one
 * directory path, and a moved-from TempDir holds an empty path that its destructor skips.
 * ScopedEnv records a variable's state at construction and restores it on destruction. ScopedHome
 * combines the two so that HOME and USERPROFILE point into a fresh directory.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tests/support/os_support.h"

namespace palvorn::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  path_ = make_unique_private_directory(fs::temp_directory_path(), prefix);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind.
  fs::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    // The directory held so far is removed before taking over the other's, so it is not leaked.
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

fs::path TempDir::operator/(std::string_view relative) const {
  return path_ / fs::path(std::string(relative));
}

fs::path TempDir::write_file(std::string_view relative, std::string_view contents) const {
  const fs::path full = *this / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Checked after close so that a failed write or a failed final flush also throws.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string TempDir::read_file(std::string_view relative) const {
  const fs::path full = *this / relative;
  std::ifstream in(full, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + full.string());
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

namespace {
std::optional<std::string> current_value(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void apply_env(const std::string& name, const std::optional<std::string>& value) {
  set_process_env(name, value);
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(current_value(name_)) {
  apply_env(name_, value);
}

ScopedEnv::~ScopedEnv() { apply_env(name_, previous_); }

void ScopedEnv::set(const std::optional<std::string>& value) { apply_env(name_, value); }

// home is declared before the ScopedEnv members, so its path exists when they are built; they are
// destroyed first, restoring the variables before the directory is removed.
ScopedHome::ScopedHome()
    : home("palvorn-home"),
      home_env("HOME", home.path().string()),
      userprofile_env("USERPROFILE", home.path().string()),
      localappdata_env("LOCALAPPDATA", std::nullopt),
      appdata_env("APPDATA", std::nullopt) {}

}  // namespace palvorn::test_support
