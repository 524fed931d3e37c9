/*
 * Builds the LaunchSpecs that run the Windows build's executables under Wine through
 * scripts/wine-run, and runs the Wine server and the packing tool through run_binary. The launches
 * and the server helpers all use the prefix folder inside windows_build_dir(), so
 * PALVORN_WINDOWS_BUILD_DIR moves the binaries and the prefix together. Only pack_windows_launcher
 * checks the status that comes back.
 */
#include "tests/support/wine_run.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace palvorn::test_support {

namespace fs = std::filesystem;

namespace {

fs::path wine_run_script() { return fs::path(PALVORN_SOURCE_DIR) / "scripts/wine-run"; }

fs::path wine_prefix() { return windows_build_dir() / "wineprefix"; }

// The wine64 loader: on PATH, or where Debian keeps it.
fs::path wine64() {
  // Walks the PATH entries in order and returns the first executable wine64, so "/usr/bin::/opt"
  // visits "/usr/bin", then an empty entry, then "/opt".
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    for (std::size_t start = 0; start <= list.size();) {
      std::size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      const fs::path candidate = fs::path(list.substr(start, end - start)) / "wine64";
      // An empty entry, from "::" or from a leading or trailing colon, is skipped rather than
      // taken as the current folder.
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  // An empty path means that no wine64 was found, which wine_unavailable_reason reports.
  return ::access("/usr/lib/wine/wine64", X_OK) == 0 ? fs::path("/usr/lib/wine/wine64")
                                                     : fs::path();
}

}  // namespace

fs::path windows_build_dir() {
  const char* dir = std::getenv("PALVORN_WINDOWS_BUILD_DIR");
  // An empty variable counts as unset, and a relative value is made absolute against the current
  // folder.
  if (dir != nullptr && *dir != '\0') return fs::absolute(dir);
  return fs::path(PALVORN_SOURCE_DIR) / "build-windows";
}

fs::path windows_binary(std::string_view name) { return windows_build_dir() / name; }

std::string wine_unavailable_reason() {
  if (wine64().empty()) {
    return "wine64 is not installed (scripts/bootstrap-windows installs it)";
  }
  for (const char* name : {"palvorn.exe", "palvorn-stripped.exe", "palvorn-pack.exe",
                           "palvorn-test-child.exe"}) {
    if (!fs::exists(windows_binary(name))) {
      return "the Windows build has no " + windows_binary(name).string() +
             " (./test --preset windows builds it; PALVORN_WINDOWS_BUILD_DIR names another)";
    }
  }
  return "";
}

std::string windows_path(const fs::path& unix_path) {
  // lexically_normal drops "." and resolves ".." without touching the disk, so "/tmp/x/../a b"
  // gives "Z:\tmp\a b".
  std::string text = fs::absolute(unix_path).lexically_normal().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return "Z:" + text;
}

LaunchSpec windows_launch(const fs::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& windows_env) {
  LaunchSpec spec;
  spec.program = wine_run_script();
  spec.env["PALVORN_WINEPREFIX"] = wine_prefix().string();
  // With no Windows variables, the program path goes to scripts/wine-run as given.
  if (windows_env.empty()) {
    spec.args = {program.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
  }
  // The child's env mode sets the variables inside Windows, then starts the program that follows
  // "--" as a Windows path; std::map passes the variables in name order.
  spec.args = {windows_binary("palvorn-test-child.exe").string(), "env"};
  for (const auto& [name, value] : windows_env) spec.args.push_back(name + "=" + value);
  spec.args.push_back("--");
  spec.args.push_back(windows_path(program));
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

WindowsUser::WindowsUser()
    : root("palvorn-wine-user"),
      home(root / "home"),
      local_app_data(home / "AppData/Local"),
      app_data(home / "AppData/Roaming"),
      temp(local_app_data / "Temp") {
  // create_directories also makes home as a parent of these folders, so all four exist once
  // construction ends.
  for (const fs::path& dir : {local_app_data, app_data, temp}) fs::create_directories(dir);
}

std::map<std::string, std::string> WindowsUser::env() const {
  return {{"USERPROFILE", windows_path(home)},
          {"LOCALAPPDATA", windows_path(local_app_data)},
          {"APPDATA", windows_path(app_data)},
          {"TEMP", windows_path(temp)},
          {"TMP", windows_path(temp)}};
}

void restart_wine_server() {
  // "-k" ends the prefix's server and "-w" then waits until it has exited; neither result is
  // checked.
  for (const char* option : {"-k", "-w"}) {
    LaunchSpec spec;
    spec.program = "/usr/bin/wineserver";
    spec.args = {option};
    spec.env["WINEPREFIX"] = wine_prefix().string();
    run_binary(spec);
  }
}

void start_quiet_wine_server(int linger_seconds) {
  LaunchSpec spec;
  // The linger value reaches the shell as "$1", so it is never parsed as part of the script text.
  spec.program = "/bin/sh";
  // The server goes to the background once it listens; one that runs already makes this fail.
  spec.args = {"-c", "exec /usr/bin/wineserver -p\"$1\" </dev/null >/dev/null 2>&1", "sh",
               std::to_string(linger_seconds)};
  spec.env["WINEPREFIX"] = wine_prefix().string();
  run_binary(spec);
}

void pack_windows_launcher(const fs::path& resources_dir, const fs::path& output,
                           const fs::path& launcher) {
  LaunchSpec spec = windows_launch(
      windows_binary("palvorn-pack.exe"),
      {"--launcher", windows_path(launcher), "--resources", windows_path(resources_dir), "--output",
       windows_path(output), "--unchecked-config"});
  spec.timeout_seconds = 120;
  const RunResult result = run_binary(spec);
  // Any nonzero status throws, with the tool's standard output followed by its standard error in
  // the message.
  if (result.status != 0) {
    throw std::runtime_error("palvorn-pack.exe failed (" + std::to_string(result.status) +
                             "): " + result.out + result.err);
  }
}

}  // namespace palvorn::test_support
