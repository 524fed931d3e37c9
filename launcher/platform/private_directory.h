// Windows directories and files that only the current user can open: the extracted resources
// of a packaged run and the update directory live in them. They get a protected access list
// with one entry, full control for the current user, so that nothing is inherited from the
// parent folder. (On POSIX the callers use mkdtemp and mode 0600 directly.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace palvorn::platform {

// A new directory below `parent` whose name is `prefix` followed by a unique suffix; absent
// when it cannot be made. The caller removes it.
std::optional<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                              const std::string& prefix);

// Creates `path`, which must not exist, for writing with the same owner-only access, and writes
// `bytes` to it; false (and no file left) when any step fails.
bool write_private_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace palvorn::platform
