// Placeholder until the packaged archive lands: every run is unpackaged.
#include "launcher/config/resources.h"

#include <unistd.h>

#include <system_error>

namespace palvorn::config {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : std::filesystem::weakly_canonical(p, ec);
}

void open_packaged_resources() {}
void remove_packaged_resources() {}
bool is_packaged() { return false; }

std::filesystem::path project_root() { return executable_path().parent_path().parent_path(); }

std::filesystem::path resource_path(std::string_view relative) {
  return project_root() / std::filesystem::path(std::string(relative));
}

std::optional<std::filesystem::path> ca_bundle_path() { return std::nullopt; }

}  // namespace palvorn::config
