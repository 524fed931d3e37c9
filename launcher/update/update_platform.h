// The operating-system calls of the update module: the owner-only update directory, the
// launcher's process id and whether standard output is a terminal. update_platform_posix.cpp
// and update_platform_win.cpp implement them; everything else in the module is portable.
#pragma once

#include <filesystem>
#include <string_view>

namespace palvorn::update {

// A new, uniquely named directory "palvorn-update-..." in the system's temporary directory
// that only the current user can access (mode 0700; on Windows a protected ACL granting the
// current user alone). Fails with Error.
std::filesystem::path create_private_update_directory();

// Creates `path` (which must not exist yet) readable and writable by the current user alone
// (mode 0600; on Windows a protected ACL) and writes `bytes` to it. Fails with Error; a file
// that could not be written whole is removed.
void write_owner_only_file(const std::filesystem::path& path, std::string_view bytes);

// The launcher's own process id.
long current_process_id();

// True when standard output is a terminal (the download then shows a progress line).
bool stdout_is_terminal();

}  // namespace palvorn::update
