/*
 * Gathers what a run learns at start-up into one RunContext. It reads is_packaged, so it must
 * follow open_packaged_resources, and the HTTP settings take the version already derived from the
 * configuration.
 */
#include "launcher/config/run_context.h"

#include "launcher/config/http_settings.h"
#include "launcher/config/resources.h"

namespace palvorn::config {

std::optional<PackagedConfig> RunContext::update_trust() const {
  if (!packaged) return std::nullopt;
  return packaged_config;
}

RunContext make_run_context() {
  RunContext context;
  context.packaged = is_packaged();
  context.packaged_config = load_packaged_config();
  context.version = version_of(context.packaged_config);
  context.resources.production_bundle = resource_path(PRODUCTION_BUNDLE);
  context.resources.logo_png = resource_path(LOGO_PNG);
  context.resources.logo_ico = resource_path(LOGO_ICO);
  context.http = http_settings(context.version);
  return context;
}

}  // namespace palvorn::config
