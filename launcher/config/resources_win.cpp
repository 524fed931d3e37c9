// Executable path and private directories on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/config/resource_folder.h"
#include "launcher/config/resources.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/private_directory.h"

namespace palvorn::config {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // GetModuleFileNameW returns 0 on failure and the full buffer size when the path was cut
    // short, so only a smaller count is a complete path; otherwise the buffer doubles, 260, 520,
    // 1040 wide characters, until it fits.
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      std::error_code ec;
      const fs::path raw(std::wstring(buffer.data(), n));
      fs::path resolved = fs::canonical(raw, ec);
      return ec ? raw : resolved;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string executable_path_source() { return "GetModuleFileNameW"; }

fs::path make_resource_folder(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  // Unlike the POSIX version there is no fallback folder: a missing temporary path throws Error at
  // once.
  if (ec) throw Error("Could not find the temporary folder for the packaged resources.");
  // Owner-only, whatever access the TEMP folder itself grants.
  if (auto dir = platform::create_private_directory(base, std::string(prefix) + "-")) return *dir;
  throw Error("Could not create a private folder for the packaged resources in " + base.string() +
              ".");
}

}  // namespace palvorn::config
