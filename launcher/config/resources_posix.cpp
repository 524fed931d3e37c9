// Executable path and private directories on Linux and macOS.
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "launcher/config/resource_folder.h"
#include "launcher/config/resources.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/private_directory.h"

namespace palvorn::config {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // The first call only stores the needed length in size; the buffer gets one extra zeroed byte so
  // the copied path is always terminated.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  const fs::path raw(buffer.data());
#else
  const fs::path raw = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
#endif
  // When canonical fails, the unresolved path is returned rather than an empty one.
  fs::path resolved = fs::canonical(raw, ec);
  return ec ? raw : resolved;
}

std::string executable_path_source() {
#if defined(__APPLE__)
  return "_NSGetExecutablePath";
#else
  return "/proc/self/exe";
#endif
}

fs::path make_resource_folder(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  // Falls back to /tmp when the system names no temporary directory; the new name is prefix plus
  // "-", and the reason filled in by create_private_directory goes into the Error.
  if (ec) base = "/tmp";
  std::string reason;
  if (auto dir = platform::create_private_directory(base, std::string(prefix) + "-", &reason)) {
    return *dir;
  }
  throw Error("Could not create a private folder for the packaged resources in " + base.string() +
              ": " + reason + ".");
}

}  // namespace palvorn::config
