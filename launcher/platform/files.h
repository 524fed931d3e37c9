// Whole-file reads, the one way the launcher and its tests take a file's bytes at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace palvorn::platform {

// The whole of `file`, read to its end (also a file whose size the system does not know, such
// as one under /proc). Throws Error "{the system's reason}: {file}" when it cannot be opened,
// and Error "Could not read {file}" when reading fails.
std::string read_file(const std::filesystem::path& file);

// The same, absent on either failure, for callers that treat an unreadable file as a missing one
// or report it in their own words.
std::optional<std::string> read_file_if_readable(const std::filesystem::path& file);

}  // namespace palvorn::platform
