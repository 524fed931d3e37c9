/*
 * Builds the settings for outbound requests: the CA bundle only when ca_bundle_path() returns one,
 * and always the "PalVorn/{version}" User-Agent.
 */
#include "launcher/config/http_settings.h"

#include "launcher/config/resources.h"

namespace palvorn::config {

std::string user_agent(std::string_view version) { return "PalVorn/" + std::string(version); }

net::HttpSettings http_settings(std::string_view version) {
  net::HttpSettings settings;
  if (std::optional<std::filesystem::path> bundle = ca_bundle_path()) settings.ca_bundle = *bundle;
  settings.user_agent = user_agent(version);
  return settings;
}

}  // namespace palvorn::config
