// Linux and the other POSIX desktops have no box; macOS has its own file.
#if !defined(__APPLE__)

#include "launcher/startup/message_box.h"

namespace palvorn::startup {

void show_message_box(const std::string&, const std::string&, bool) {}

}  // namespace palvorn::startup

#endif
