/*
 * Builds a one-line AppleScript alert and runs it through osascript with a time limit.
 * applescript_escape feeds applescript_alert_statement, whose text becomes the single -e argument.
 * show_osascript_alert swallows every failure, so a box that cannot be shown never stops the run.
 */
#include "launcher/startup/message_box.h"

#include <memory>

#include "launcher/platform/process.h"
#include "launcher/util/duration.h"

namespace palvorn::startup {

std::string applescript_escape(std::string_view text, bool message) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    // Each input character is escaped once in a single pass, so the backslash added before a quote
    // is never doubled again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n' && message) {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string applescript_alert_statement(std::string_view title, std::string_view message,
                                        bool error) {
  return "display alert \"" + applescript_escape(title, false) + "\" message \"" +
         applescript_escape(message, true) + "\" as " + (error ? "critical" : "informational");
}

void show_osascript_alert(const std::string& title, const std::string& message, bool error,
                          double timeout_seconds) {
  std::unique_ptr<platform::Process> tool;
  try {
    platform::ProcessSpec spec;
    spec.argv = {"osascript", "-e", applescript_alert_statement(title, message, error)};
    spec.output = platform::ProcessOutput::DISCARD;
    tool = platform::start_process(spec);
    // A tool still open when the wait ends is killed rather than left behind.
    if (!tool->wait_for(util::from_seconds(timeout_seconds))) tool->kill();
  } catch (...) {
    // A missing tool, or an interrupt during the wait: the box is skipped, the run goes on.
    try {
      // Killing may itself throw inside this handler, so it gets its own empty catch.
      if (tool && tool->running()) tool->kill();
    } catch (...) {
    }
  }
}

}  // namespace palvorn::startup
