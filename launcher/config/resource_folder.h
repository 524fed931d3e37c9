// The resource folder of a packaged run: a fresh directory that only the current user can
// enter, into which the resources are extracted. resources_posix.cpp and resources_win.cpp make it
// with platform::create_private_directory; the caller removes it.
#pragma once

#include <filesystem>
#include <string_view>

namespace palvorn::config {

// A new directory under the system's temporary directory (TMPDIR on POSIX, the user's TEMP
// folder on Windows) whose name starts with `prefix`. Owner-only access (mode 0700 on POSIX).
// Throws Error when it cannot be made.
std::filesystem::path make_resource_folder(std::string_view prefix);

}  // namespace palvorn::config
