// Flashing the taskbar buttons of the game's windows, which the page asks for when it needs the
// player's attention. Only Windows has the calls; everywhere else nothing is flashed.
#pragma once

#include <string>

namespace palvorn::server {

// Flashes, until they come to the foreground, the taskbar buttons of the visible top-level
// windows whose text is `title` or begins with `title` followed by " - ". True when at least one
// window was found. Never fails: any failure of the system calls gives false, and so does a
// title that does not begin with "PalVorn" or a system other than Windows.
bool flash_taskbar_window(const std::string& title);

// Whether a window text names the title: equal to it, or the title followed by " - " and more.
bool window_text_matches(const std::u16string& text, const std::u16string& title);

}  // namespace palvorn::server
