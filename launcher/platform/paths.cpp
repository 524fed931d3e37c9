#include "launcher/platform/paths.h"

#include <cstdlib>

#include "launcher/platform/os.h"

namespace palvorn::platform {

std::optional<std::filesystem::path> home_directory() {
  // Windows names the home in USERPROFILE; a HOME that a POSIX-style shell set there must not
  // hide it (the browser's per-user install folders are below USERPROFILE).
  static constexpr const char* WINDOWS_ORDER[] = {"USERPROFILE", "HOME"};
  static constexpr const char* POSIX_ORDER[] = {"HOME", "USERPROFILE"};
  const auto& names = current_os() == Os::WINDOWS ? WINDOWS_ORDER : POSIX_ORDER;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  return account_home_directory();
}

}  // namespace palvorn::platform
