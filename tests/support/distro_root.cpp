/*
 * Finds the roots made by scripts/distro-root and builds the launch of the tests/distro/in-root
 * wrapper: root_problem checks the effective user and the root's marker file before a test uses a
 * root, and in_root lays out the wrapper's arguments in the order it takes them.
 */
#include "tests/support/distro_root.h"

#include <unistd.h>

#include <cstdlib>

namespace palvorn::test_support {

namespace fs = std::filesystem;

fs::path distro_dir() {
  const char* dir = std::getenv("PALVORN_DISTRO_DIR");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/var/cache/palvorn-distro");
}

std::string root_problem(const std::string& name) {
  // Checked first, so a non-root run gets this message even when the root is also missing.
  if (geteuid() != 0) return "running a program in another root needs root (chroot, mount)";
  if (!fs::exists(distro_dir() / name / ".palvorn-root")) {
    return "no root at " + (distro_dir() / name).string() + ": run scripts/distro-root";
  }
  return "";
}

LaunchSpec in_root(const std::string& root, const fs::path& work, const std::string& program,
                   const std::vector<std::string>& args, bool keyring) {
  LaunchSpec spec;
  spec.program = fs::path(PALVORN_SOURCE_DIR) / "tests/distro/in-root";
  // The wrapper's arguments: an optional "--keyring", the root folder, the work folder, the
  // program, then its own arguments.
  if (keyring) spec.args.push_back("--keyring");
  spec.args.push_back((distro_dir() / root).string());
  spec.args.push_back(work.string());
  spec.args.push_back(program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.timeout_seconds = 60;
  return spec;
}

}  // namespace palvorn::test_support
