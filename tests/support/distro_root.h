// Runs a program in a root of another Debian release, made by scripts/distro-root, as a
// player's machine of that release runs it (tests/distro/in-root): the root read-only, the
// test's own folder at /mnt, a clean environment. Needs root (chroot, mount).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher_run.h"

namespace palvorn::test_support {

// Where scripts/distro-root keeps the roots: $PALVORN_DISTRO_DIR, else
// /var/cache/palvorn-distro (the script's own rule).
std::filesystem::path distro_dir();

// Why a test cannot run in the root named `name` (trixie-min, trixie-keyring); empty when it can.
std::string root_problem(const std::string& name);

// The LaunchSpec that runs `program`, a path inside the root (/mnt/... for a file in `work`), with
// `args` in the root `root`, `work` mounted at /mnt; with `keyring`, in a D-Bus session of its
// own with gnome-keyring unlocked. The wrapper writes the program's process id to
// `work`/program.pid.
LaunchSpec in_root(const std::string& root, const std::filesystem::path& work,
                   const std::string& program, const std::vector<std::string>& args,
                   bool keyring = false);

}  // namespace palvorn::test_support
