// Placeholder bodies; the parser lands next.
#include "launcher/config/cli.h"

#include <iostream>

namespace palvorn::config {

LaunchOptions parse_args(const std::vector<std::string>& args) {
  return parse_args(args, ParseInputs{});
}
LaunchOptions parse_args(const std::vector<std::string>&, const ParseInputs&) {
  LaunchOptions o;
  o.url = DEFAULT_GAME_URL;
  o.update_manifest_url = DEFAULT_UPDATE_MANIFEST_URL;
  return o;
}
std::string usage_text() { return "usage: palvorn [-h]\n"; }
std::string help_text() { return usage_text(); }
bool has_packaged_update_override(const std::vector<std::string>&,
                                  const std::optional<std::string>&) {
  return false;
}
void check_hosted_platform_api_url(const std::string&) {}
void apply_packaged_rules(LaunchOptions&, const PackagedConfig&, bool) {}

}  // namespace palvorn::config
