// The Windows self-replacement: a packaged, outdated build downloads and verifies its new
// executable into an owner-only update directory, writes the PowerShell update helper script
// beside it and starts the script in a new process group. The script waits for the launcher to
// end, swaps the executable with a backup and roll-back, and removes the directory. Only the
// directory's access rights and the process id are Windows calls (update_platform.h); the rest
// runs, and is tested, on every platform.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/config/run_context.h"
#include "launcher/platform/process.h"
#include "launcher/update/download.h"
#include "launcher/update/update_check.h"

namespace palvorn::update {

inline constexpr char UPDATE_HELPER_SCRIPT[] = "apply-update.ps1";

// Everything schedule_windows_update takes from the running system, replaceable in tests.
struct SelfUpdateEnvironment {
  bool packaged = false;
  bool windows = false;
  std::filesystem::path executable;  // absolute, links resolved
  long process_id = 0;
  std::function<std::filesystem::path()> create_update_directory;
  platform::ProcessLauncher* launcher = nullptr;
  DownloadOptions download;
  std::string line_ending = "\n";  // of the helper script file
};

// The running launcher's environment: CR LF line endings on Windows; the download uses the
// context's HTTP settings.
SelfUpdateEnvironment real_self_update_environment(const config::RunContext& context);

// True when the helper script has been started; false unless the run is packaged, on Windows,
// and the status is outdated. Fails with the download's or the start's error, after removing
// the update directory with everything in it.
bool schedule_windows_update(const UpdateStatus& update_status, const SelfUpdateEnvironment& env);

// The update helper script's text, with "\n" line endings.
const std::string& windows_update_helper_script();

// The parameters handed to the helper script.
struct HelperScriptParameters {
  std::filesystem::path script;
  long parent_process_id = 0;
  std::filesystem::path executable;
  std::filesystem::path update_file;
  std::string version;
  unsigned long long expected_size = 0;
  std::string expected_sha256;  // lower case
  std::filesystem::path update_directory;
};

// "powershell.exe" and its arguments, in order; the process layer quotes them into one command
// line by the Microsoft C runtime's rules.
std::vector<std::string> helper_script_command(const HelperScriptParameters& parameters);

}  // namespace palvorn::update
