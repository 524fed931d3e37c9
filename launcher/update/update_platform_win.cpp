// The update module's system calls on Windows; the owner-only directory and file come from
// the platform layer.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "launcher/platform/errors.h"
#include "launcher/platform/private_directory.h"
#include "launcher/update/update_platform.h"

namespace palvorn::update {

std::filesystem::path create_private_update_directory() {
  if (auto dir = platform::create_private_directory(std::filesystem::temp_directory_path(),
                                                    "palvorn-update-")) {
    return *dir;
  }
  throw Error("Could not create the update directory.");
}

void write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!platform::write_private_file(path, std::string(bytes))) {
    throw Error("Could not write " + path.string() + ".");
  }
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace palvorn::update
