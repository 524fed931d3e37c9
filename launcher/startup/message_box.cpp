#include "launcher/startup/message_box.h"

namespace palvorn::startup {

std::string applescript_escape(std::string_view text, bool message) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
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

}  // namespace palvorn::startup
