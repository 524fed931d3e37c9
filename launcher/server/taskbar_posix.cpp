// Systems without a taskbar-flash call: nothing is ever flashed.
#include "launcher/server/taskbar.h"

namespace palvorn::server {

bool flash_taskbar_window(const std::string&) { return false; }

}  // namespace palvorn::server
