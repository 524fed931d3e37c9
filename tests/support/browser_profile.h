// What the tests of the browser search, its start and the web-app branding share: a stand-in
// executable, the text of a failed search, and a profile whose game web app is installed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/browser/web_app_branding.h"
#include "launcher/platform/files.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {

inline std::filesystem::path make_executable(const test_support::TempDir& dir,
                                             const std::string& relative) {
  const std::filesystem::path path = dir.write_file(relative, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

inline const std::string NOT_FOUND =
    "Brave/Chrome/Edge was not found. Set CHROME_PATH to the browser executable.";

// A profile whose web app is installed, with icons in the places the browser keeps them.
struct InstalledProfile {
  test_support::TempDir dir{"palvorn-profile"};
  std::filesystem::path resources() const {
    return dir.path() / "Default/Web Applications/Manifest Resources" / MINIBIA_PWA_APP_ID;
  }
  std::filesystem::path integration() const {
    return dir.path() / "Default/Web Applications" / (std::string("_crx_") + MINIBIA_PWA_APP_ID);
  }
  void add(const std::filesystem::path& file, const std::string& content = "original") const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& file) {
    return platform::read_file_if_readable(file).value_or("");
  }
};

}  // namespace palvorn::browser
