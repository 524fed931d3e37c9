// Directories and files that only the current user can open: the extracted resources of a
// packaged run and the update directory live in them. On POSIX a directory gets mode 0700
// (mkdtemp); on Windows it gets a protected access list with one entry, full control for the
// current user, so that nothing is inherited from the parent folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace palvorn::platform {

// A new directory below `parent` whose name is `prefix` followed by a unique suffix; it never
// reuses an existing one. Absent when it cannot be made; then `reason`, when given, receives
// the system's reason on POSIX (strerror text) and is left empty on Windows. The caller
// removes the directory.
std::optional<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                              const std::string& prefix,
                                                              std::string* reason = nullptr);

// Windows only (POSIX callers open the file with O_EXCL and mode 0600): creates `path`, which
// must not exist, for writing with the same owner-only access, and writes `bytes` to it; false
// (and no file left) when any step fails.
bool write_private_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace palvorn::platform
