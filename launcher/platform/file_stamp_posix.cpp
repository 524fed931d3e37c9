// File stamps on POSIX systems, from stat(2). macOS names the modification time st_mtimespec
// where Linux names it st_mtim.
#include <sys/stat.h>
#include <time.h>

#include "launcher/platform/file_stamp.h"

namespace palvorn::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
#ifdef __APPLE__
  const timespec modified = info.st_mtimespec;
#else
  const timespec modified = info.st_mtim;
#endif
  return FileStamp{
      .size = static_cast<std::uint64_t>(info.st_size),
      .modified_ns = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec,
      .device = static_cast<std::uint64_t>(info.st_dev),
      .file = static_cast<std::uint64_t>(info.st_ino)};
}

std::int64_t file_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace palvorn::platform
