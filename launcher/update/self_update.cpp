/*
 * Downloads a verified update into a fresh update directory, writes the PowerShell helper script
 * there and starts it, so that the script can replace the executable after the launcher ends.
 * real_self_update_environment fills a SelfUpdateEnvironment from the running system.
 * schedule_windows_update uses that environment to create the directory, download the update,
 * build HelperScriptParameters, write the script and start PowerShell with helper_script_command's
 * arguments. The same directory and file names feed both the files written and the command, so the
 * script finds what was just written. On any failure after the directory exists, the directory is
 * removed and the error rethrown.
 */
#include "launcher/update/self_update.h"

#include <fstream>
#include <iostream>
#include <system_error>

#include "launcher/config/resources.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/os.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/strings.h"

namespace palvorn::update {

namespace {

namespace fs = std::filesystem;

// Replaces each "\n" with line_ending, so "a\nb" with "\r\n" becomes "a\r\nb"; the reserve adds a
// sixteenth as room for the extra bytes.
std::string with_line_endings(const std::string& text, const std::string& line_ending) {
  if (line_ending == "\n") return text;
  std::string result;
  result.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      result += line_ending;
    } else {
      result += c;
    }
  }
  return result;
}

// Paths go to the process layer as UTF-8 on every platform.
std::string path_text(const fs::path& path) {
  // Copying the char8_t bytes keeps UTF-8 whatever the platform's narrow path encoding is.
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void write_helper_script(const fs::path& path, const std::string& line_ending) {
  // Binary mode keeps the stream from translating "\n" itself, which on Windows would turn each
  // converted "\r\n" into "\r\r\n"; trunc replaces any earlier file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string text = with_line_endings(windows_update_helper_script(), line_ending);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close so that a failed final flush also counts as a write error.
  if (!out) throw Error("Could not write the update helper script.");
}

HelperScriptParameters parameters_for(const UpdateStatus& status, const SelfUpdateEnvironment& env,
                                      const fs::path& directory) {
  HelperScriptParameters p;
  p.script = directory / UPDATE_HELPER_SCRIPT;
  p.parent_process_id = env.process_id;
  p.executable = env.executable;
  // Same name as the download target in schedule_windows_update, so the script checks and moves
  // the file that was verified.
  p.update_file = directory / env.executable.filename();
  std::string version = status.latest_version.value_or("");
  // A missing or empty version is passed as "unknown", because the script declares -Version
  // mandatory.
  p.version = version.empty() ? "unknown" : version;
  // download_verified_update has checked both before the script is written.
  p.expected_size = *status.size->count;
  // Lower case because the script compares its own lower-case hash with a case-sensitive -cne.
  p.expected_sha256 = util::ascii_lower(*status.sha256->text);
  p.update_directory = directory;
  return p;
}

}  // namespace

SelfUpdateEnvironment real_self_update_environment(const config::RunContext& context) {
  SelfUpdateEnvironment env;
  env.packaged = context.packaged;
  env.windows = platform::current_os() == platform::Os::WINDOWS;
  env.executable = config::executable_path();
  env.process_id = current_process_id();
  env.create_update_directory = create_private_update_directory;
  env.launcher = &platform::real_process_launcher();
  env.download.packaged = env.packaged;
  env.download.http = context.http;
  // Download progress goes to the console only when stdout is a terminal.
  if (stdout_is_terminal()) env.download.progress = &std::cout;
  env.line_ending = env.windows ? "\r\n" : "\n";
  return env;
}

bool schedule_windows_update(const UpdateStatus& update_status, const SelfUpdateEnvironment& env) {
  bool outdated = update_status.outdated;
  // Returns before anything is created, downloaded or started.
  if (!env.packaged || !env.windows || !outdated) return false;
  // Created outside the try: if creation itself throws there is no directory to remove.
  fs::path directory = env.create_update_directory();
  try {
    fs::path update_file = directory / env.executable.filename();
    download_verified_update(update_status, update_file, env.download);
    HelperScriptParameters parameters = parameters_for(update_status, env, directory);
    write_helper_script(parameters.script, env.line_ending);
    platform::ProcessSpec spec;
    spec.argv = helper_script_command(parameters);
    spec.output = platform::ProcessOutput::INHERIT;
    spec.new_process_group = true;
    // The handle is dropped without waiting: the script outlives the launcher.
    env.launcher->start(spec);
  } catch (...) {
    // The error_code overload keeps a failed removal from replacing the original exception, which
    // throw; then rethrows unchanged.
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    throw;
  }
  return true;
}

std::vector<std::string> helper_script_command(const HelperScriptParameters& p) {
  // Names and values alternate from index 6 on, which the script tests rely on; the script path
  // goes both to -File and to -HelperPath so that the script can delete itself.
  return {"powershell.exe",
          "-NoProfile",
          "-ExecutionPolicy",
          "Bypass",
          "-File",
          path_text(p.script),
          "-ParentProcessId",
          std::to_string(p.parent_process_id),
          "-ExecutablePath",
          path_text(p.executable),
          "-UpdatePath",
          path_text(p.update_file),
          "-Version",
          p.version,
          "-ExpectedSize",
          std::to_string(p.expected_size),
          "-ExpectedSha256",
          p.expected_sha256,
          "-HelperPath",
          path_text(p.script),
          "-UpdateDirectory",
          path_text(p.update_directory)};
}

}  // namespace palvorn::update
