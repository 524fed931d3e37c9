#include "launcher/platform/paths.h"

#include <cstdlib>

namespace palvorn::platform {

std::optional<std::filesystem::path> home_directory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  }
  return account_home_directory();
}

}  // namespace palvorn::platform
