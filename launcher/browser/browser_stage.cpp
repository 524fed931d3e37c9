// Placeholder until the browser module lands.
#include "launcher/browser/browser_stage.h"

namespace palvorn::browser {

std::unique_ptr<platform::Process> run_browser_stage(const config::LaunchOptions&) {
  return nullptr;
}

}  // namespace palvorn::browser
