// Owner-only directories on Linux and macOS: mkdtemp makes the directory with mode 0700 and
// fails rather than reuse an existing one.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/platform/private_directory.h"

namespace palvorn::platform {

std::optional<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                              const std::string& prefix,
                                                              std::string* reason) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) {
    if (reason) *reason = std::strerror(errno);
    return std::nullopt;
  }
  return std::filesystem::path(templ);
}

}  // namespace palvorn::platform
