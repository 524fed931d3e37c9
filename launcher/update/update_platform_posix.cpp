#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/update/update_platform.h"

namespace palvorn::update {

std::filesystem::path create_private_update_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "palvorn-update-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp creates the directory with mode 0700.
  if (mkdtemp(buffer.data()) == nullptr) {
    throw Error("Could not create the update directory: " + std::string(std::strerror(errno)));
  }
  return std::filesystem::path(buffer.data());
}

long current_process_id() { return static_cast<long>(getpid()); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace palvorn::update
