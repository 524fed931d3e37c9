#include "launcher/platform/paths.h"

namespace palvorn::platform {

// Windows names the home directory in USERPROFILE only, which home_directory reads.
std::optional<std::filesystem::path> account_home_directory() { return std::nullopt; }

}  // namespace palvorn::platform
