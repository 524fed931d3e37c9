// Placeholder until the configuration module lands.
#include "launcher/config/packaged_config.h"

namespace palvorn::config {

PackagedConfig load_packaged_config() { return PackagedConfig::object(); }
std::string app_version() { return "0.0.0"; }
std::filesystem::path default_chrome_profile_directory() { return "chrome-profile"; }

}  // namespace palvorn::config
