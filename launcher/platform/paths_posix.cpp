/*
 * Looks up the real user id in the user database; a missing entry or an empty home directory gives
 * nothing.
 */
#include <pwd.h>
#include <unistd.h>

#include "launcher/platform/paths.h"

namespace palvorn::platform {

std::optional<std::filesystem::path> account_home_directory() {
  const passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

}  // namespace palvorn::platform
