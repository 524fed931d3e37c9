// Runs the Windows executables of the cross build under Wine from the Linux tests of label
// "wine": where that build is, the Windows form of a Unix path, a launch of a Windows program
// through scripts/wine-run with a Windows environment of its own, and the Windows user folders
// of one test. Chromium, the servers and the stand-ins stay native Linux programs on loopback.
//
// Wine replaces LOCALAPPDATA, APPDATA, USERPROFILE, TEMP and TMP when they come from Linux, so
// the Windows environment is set by palvorn-test-child.exe's env mode, which starts the program
// with the variables set and ends it with itself (a kill of the run ends the program too).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {

// PALVORN_WINDOWS_BUILD_DIR, else PALVORN_SOURCE_DIR "/build-windows".
std::filesystem::path windows_build_dir();

// The executable `name` of the Windows build, for example windows_binary("palvorn.exe").
std::filesystem::path windows_binary(std::string_view name);

// Why the Windows executables cannot run here (no Windows build, no wine64), or empty.
std::string wine_unavailable_reason();

// The Windows form of an absolute Unix path through Wine's drive Z:, which maps "/":
// "/tmp/a b" gives "Z:\tmp\a b".
std::string windows_path(const std::filesystem::path& unix_path);

// The Windows program `program` (a Unix path) with `args` under scripts/wine-run, in the Windows
// build's Wine prefix, with `windows_env` set in its Windows environment (an empty value
// removes a variable; with no variables the program runs directly, without the env mode). The
// result is an ordinary LaunchSpec: its `env` is the Linux environment of Wine itself, which
// Windows programs see too unless `windows_env` names the variable.
LaunchSpec windows_launch(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& windows_env = {});

// The user folders of one test's Windows runs below a temporary folder, laid out as a Windows
// account's: USERPROFILE is `home`, LOCALAPPDATA `home/AppData/Local`, APPDATA
// `home/AppData/Roaming`, TEMP and TMP `home/AppData/Local/Temp`. All exist.
struct WindowsUser {
  WindowsUser();
  // The five variables with the Windows paths of the folders.
  std::map<std::string, std::string> env() const;

  TempDir root;
  std::filesystem::path home;
  std::filesystem::path local_app_data;
  std::filesystem::path app_data;
  std::filesystem::path temp;
};

// Ends the Wine server of the Windows build's prefix and waits until it has gone, so that the
// next Windows program starts a new one in this process's display: a server first started
// without a display never shows a window.
void restart_wine_server();

// Starts the Wine server of the Windows build's prefix, unless one runs, with its output
// discarded, to stay up `linger_seconds` after its last program has ended. A server that a
// Windows program starts keeps that program's standard error, so what the server writes would
// land in a test's capture of the program; and between two programs of one test a server with
// the default linger of 3 seconds may end and start again.
void start_quiet_wine_server(int linger_seconds = 30);

// Runs palvorn-pack.exe of the Windows build under Wine: packs palvorn-stripped.exe (palvorn.exe
// without its debug sections), or `launcher`, with the resources folder into `output`. Throws
// std::runtime_error with the tool's output when it fails.
void pack_windows_launcher(const std::filesystem::path& resources_dir,
                           const std::filesystem::path& output,
                           const std::filesystem::path& launcher = windows_binary("palvorn-stripped.exe"));

}  // namespace palvorn::test_support
