#include "launcher/config/packaged_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "launcher/config/resources.h"
#include "launcher/platform/paths.h"
#include "launcher/util/strings.h"

namespace palvorn::config {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The home directory, or the working directory when the system names none.
std::filesystem::path home_or_working_directory() {
  return platform::home_directory().value_or(std::filesystem::path("."));
}

}  // namespace

PackagedConfig parse_packaged_config(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  if (!util::is_utf8(text)) return PackagedConfig::object();
  PackagedConfig value = PackagedConfig::parse(text, nullptr, false);
  return value.is_object() ? value : PackagedConfig::object();
}

PackagedConfig load_packaged_config_from(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return PackagedConfig::object();
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return PackagedConfig::object();
    return parse_packaged_config(buffer.str());
  } catch (...) {
    // Unreadable in any way counts as no configuration.
    return PackagedConfig::object();
  }
}

PackagedConfig load_packaged_config() {
  return load_packaged_config_from(resource_path(PACKAGED_CONFIG));
}

std::string version_of(const PackagedConfig& config) {
  auto it = config.find("version");
  if (it != config.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    return it->get<std::string>();
  }
  return "0.0.0";
}

std::string app_version() { return version_of(load_packaged_config()); }

std::filesystem::path default_chrome_profile_directory() {
#if defined(__APPLE__)
  return home_or_working_directory() / "Library" / "Application Support" / "Palvorn" /
         "chrome-profile";
#else
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (std::string base = env_text(name); !base.empty()) {
      return std::filesystem::path(base) / "Palvorn" / "chrome-profile";
    }
  }
#if defined(__linux__)
  return home_or_working_directory() / ".local" / "share" / "palvorn" / "chrome-profile";
#else
  return home_or_working_directory() / ".palvorn" / "chrome-profile";
#endif
#endif
}

}  // namespace palvorn::config
