// A cheap look at a file that tells whether its bytes may have changed since the last look: its
// size, its modification time and its identity (device and file number on POSIX, volume serial
// and file index on Windows), read without reading the file. A file replaced by a rename gets a
// new identity even when size and time match.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace palvorn::platform {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch of the system's file clock
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (following symbolic links), or absent when it cannot be read (for
// example when the file does not exist). Never fails.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The current time in the unit and epoch of `FileStamp::modified_ns`.
std::int64_t file_clock_now_ns();

}  // namespace palvorn::platform
