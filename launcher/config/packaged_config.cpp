#include "launcher/config/packaged_config.h"

#include <utf8proc.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

#include "launcher/config/resources.h"

namespace palvorn::config {
namespace {

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::filesystem::path home_directory() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (std::string value = env_text(name); !value.empty()) return value;
  }
#if !defined(_WIN32)
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
#endif
  return std::filesystem::current_path();
}

}  // namespace

PackagedConfig parse_packaged_config(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (!is_utf8(text)) return PackagedConfig::object();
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
  return home_directory() / "Library" / "Application Support" / "Palvorn" / "chrome-profile";
#else
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (std::string base = env_text(name); !base.empty()) {
      return std::filesystem::path(base) / "Palvorn" / "chrome-profile";
    }
  }
#if defined(__linux__)
  return home_directory() / ".local" / "share" / "palvorn" / "chrome-profile";
#else
  return home_directory() / ".palvorn" / "chrome-profile";
#endif
#endif
}

}  // namespace palvorn::config
