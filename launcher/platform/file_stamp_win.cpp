// File stamps on Windows, from GetFileInformationByHandle on a handle that shares reading,
// writing and deletion, so that the look never gets in the way of a program changing the file.
// Times are in the FILETIME unit (100 ns since 1601), turned into nanoseconds.
#include <windows.h>

#include "launcher/platform/file_stamp.h"

namespace palvorn::platform {

namespace {

std::int64_t filetime_ns(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks) * 100;
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(file, &info);
  ::CloseHandle(file);
  if (!ok) return std::nullopt;
  return FileStamp{
      .size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
      .modified_ns = filetime_ns(info.ftLastWriteTime),
      .device = info.dwVolumeSerialNumber,
      .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::int64_t file_clock_now_ns() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return filetime_ns(now);
}

}  // namespace palvorn::platform
