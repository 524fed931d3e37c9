// The browser stage (S4): attach to a browser already listening on the debug port, or find and
// start one with the launcher's profile and debug port. The browser is never closed by the
// launcher's clean-up.
#pragma once

#include <memory>

#include "launcher/browser/browser_settings.h"
#include "launcher/config/launch_options.h"
#include "launcher/config/run_context.h"
#include "launcher/platform/process.h"

namespace palvorn::browser {

// The run's browser settings: the context's HTTP settings and logos, and the default time-outs
// and waits.
BrowserSettings browser_settings(const config::RunContext& context);

// Returns the browser process this run started, or null (attached, or one already answered on
// the debug port). Fails with Error.
std::unique_ptr<platform::Process> run_browser_stage(const config::LaunchOptions& options,
                                                     const BrowserSettings& settings);

}  // namespace palvorn::browser
