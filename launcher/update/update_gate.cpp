// Placeholder until the update module lands.
#include "launcher/update/update_gate.h"

#include "launcher/config/packaged_config.h"

namespace palvorn::update {

GateOutcome run_update_gate(const config::LaunchOptions& options) {
  return {std::nullopt, check_for_update(options.update_manifest_url, config::app_version())};
}

}  // namespace palvorn::update
