/*
 * Builds the run's browser settings from the context, then runs the browser stage. With attach, it
 * checks who owns the debug port, then probes /json/version, failing with an Error if nothing
 * answers in time. Otherwise it hands over to start_chrome, which may also return null when a
 * browser already answers.
 */
#include "launcher/browser/browser_stage.h"

#include "launcher/browser/chrome.h"
#include "launcher/browser/page_targets.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"

namespace palvorn::browser {

namespace {
// The attach probe allows the existing browser one second to answer before the stage fails.
constexpr std::chrono::milliseconds ATTACH_PROBE_TIMEOUT = std::chrono::seconds(1);
}  // namespace

BrowserSettings browser_settings(const config::RunContext& context) {
  BrowserSettings settings;
  settings.http = context.http;
  settings.logo_png = context.resources.logo_png;
  settings.logo_ico = context.resources.logo_ico;
  return settings;
}

std::unique_ptr<platform::Process> run_browser_stage(const config::LaunchOptions& options,
                                                     const BrowserSettings& settings) {
  if (options.attach) {
    // The owner check comes first, so nothing is sent to a port held by another user's program.
    require_own_devtools_port(options.debug_port, settings.timeouts.listener_owner);
    if (!net::wait_for_http(devtools_http_url(options.debug_port, "/json/version"),
                            ATTACH_PROBE_TIMEOUT, settings.http)) {
      throw Error("No Chrome debug session found. Start Chrome with --remote-debugging-port=" +
                  std::to_string(options.debug_port) + ", or run without --attach.");
    }
    return nullptr;
  }
  // Passing !options.tab asks for an app window.
  return start_chrome(options.debug_port, options.profile, options.url, !options.tab, settings);
}

}  // namespace palvorn::browser
