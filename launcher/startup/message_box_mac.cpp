// The macOS alert through osascript, capped at MAC_ALERT_TIMEOUT_SECONDS.
#include <memory>

#include "launcher/platform/process.h"
#include "launcher/startup/message_box.h"

namespace palvorn::startup {

void show_message_box(const std::string& title, const std::string& message, bool error) {
  std::unique_ptr<platform::Process> tool;
  try {
    platform::ProcessSpec spec;
    spec.argv = {"osascript", "-e", applescript_alert_statement(title, message, error)};
    spec.output = platform::ProcessOutput::DISCARD;
    tool = platform::start_process(spec);
    if (!tool->wait_for(MAC_ALERT_TIMEOUT_SECONDS)) tool->kill();
  } catch (...) {
    // A missing tool, or an interrupt during the wait: the box is skipped, the run goes on.
    try {
      if (tool && tool->running()) tool->kill();
    } catch (...) {
    }
  }
}

}  // namespace palvorn::startup
