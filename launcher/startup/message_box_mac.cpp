// The macOS alert through osascript, capped at MAC_ALERT_TIMEOUT_SECONDS (message_box.cpp).
#include "launcher/startup/message_box.h"

namespace palvorn::startup {

void show_message_box(const std::string& title, const std::string& message, bool error) {
  show_osascript_alert(title, message, error);
}

}  // namespace palvorn::startup
