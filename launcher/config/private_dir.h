// Fresh directories that only the current user can enter, for the extracted resources of a
// packaged run. resources_posix.cpp and resources_win.cpp make them with
// platform::create_private_directory; the caller removes them.
#pragma once

#include <filesystem>
#include <string_view>

namespace palvorn::config {

// A new directory under the system's temporary directory (TMPDIR on POSIX, the user's TEMP
// folder on Windows) whose name starts with `prefix`. Owner-only access (mode 0700 on POSIX).
// Throws Error when it cannot be made.
std::filesystem::path make_private_directory(std::string_view prefix);

}  // namespace palvorn::config
