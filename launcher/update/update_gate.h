// The update gate (stage S1): checks for an update in every run. A packaged build that is
// outdated or cannot verify that it is current does not start; on Windows it hands over to the
// self-replacement. Refusals are reported through the start-up failure report.
#pragma once

#include <optional>

#include "launcher/config/launch_options.h"
#include "launcher/update/update_check.h"

namespace palvorn::update {

struct GateOutcome {
  // Set when the gate ends the run: the process exits with this status.
  std::optional<int> exit_status;
  // The check's status, handed on to the later stages when the run goes on.
  UpdateStatus status;
};

GateOutcome run_update_gate(const config::LaunchOptions& options);

}  // namespace palvorn::update
