// The user's directories as the operating system names them. The launcher's own folders (the
// browser profile, the diagnostic log) are built on top of these by the modules that own them.
#pragma once

#include <filesystem>
#include <optional>

namespace palvorn::platform {

// The user's home directory: HOME, else USERPROFILE (each only when set and not empty; on
// Windows USERPROFILE comes first), else the running account's entry in the user database
// (POSIX). Absent when none of them names
// one; callers that must have a folder fall back to the working directory.
std::optional<std::filesystem::path> home_directory();

// The running account's home directory in the system's user database; absent on systems
// without one (Windows) and for an account without an entry.
std::optional<std::filesystem::path> account_home_directory();

}  // namespace palvorn::platform
