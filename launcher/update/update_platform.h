// The operating-system calls of the update module: the owner-only update directory, the
// launcher's process id and whether standard output is a terminal. update_platform_posix.cpp
// and update_platform_win.cpp implement them; everything else in the module is portable.
#pragma once

#include <filesystem>

namespace palvorn::update {

// A new, uniquely named directory "palvorn-update-..." in the system's temporary directory
// that only the current user can access (mode 0700; on Windows a protected ACL granting the
// current user alone). Fails with Error.
std::filesystem::path create_private_update_directory();

// The launcher's own process id.
long current_process_id();

// True when standard output is a terminal (the download then shows a progress line).
bool stdout_is_terminal();

}  // namespace palvorn::update
