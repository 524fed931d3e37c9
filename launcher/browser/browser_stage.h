// The browser stage (S4): attach to a running browser (--attach) or find and start one with the
// launcher's profile and debug port. The browser is never closed by the launcher's clean-up.
#pragma once

#include <memory>

#include "launcher/config/launch_options.h"
#include "launcher/platform/process.h"

namespace palvorn::browser {

// Returns the browser process this run started, or null (attached, or one already answered on
// the debug port). Fails with Error.
std::unique_ptr<platform::Process> run_browser_stage(const config::LaunchOptions& options);

}  // namespace palvorn::browser
