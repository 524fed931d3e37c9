// Runs the real built launcher (and the tools beside it) from tests: arguments, an environment
// of its own with a private HOME, standard output and standard error captured, the exit status
// with a time-out, signals; and packs a test executable from resources made at test time.
//
// Every child starts with the test binary's environment minus the variables that steer the
// launcher (HOME, LOCALAPPDATA, APPDATA, PALVORN_API_URL, PALVORN_UPDATE_MANIFEST_URL,
// CHROME_PATH), so a developer's own settings never leak into a test. HOME is always a
// temporary directory unless the test names one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palvorn::test_support {

// PALVORN_BINARY_DIR "/palvorn" (palvorn.exe on Windows): the launcher under test.
std::filesystem::path launcher_binary();
// PALVORN_BINARY_DIR "/palvorn-stripped": the launcher without its debug sections, which the
// tests pack (made beside it by every build of the launcher).
std::filesystem::path stripped_launcher_binary();
// PALVORN_BINARY_DIR "/palvorn-{name}" (with .exe on Windows), for example tool_binary("pack").
std::filesystem::path tool_binary(std::string_view name);

struct LaunchSpec {
  std::filesystem::path program;  // empty: launcher_binary()
  std::vector<std::string> args;  // the items after the program name
  // Set (a value) or removed (nullopt) on top of the cleaned environment described above.
  std::map<std::string, std::optional<std::string>> env;
  // The child's HOME. Empty: a fresh temporary directory owned by the LauncherProcess.
  std::filesystem::path home;
  std::filesystem::path cwd;    // empty: the test's own
  double timeout_seconds = 60;  // used by run_binary
};

struct RunResult {
  int status = -1;         // the exit code; minus the signal number for a child ended by a signal
  bool timed_out = false;  // the child was killed after the time-out
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  double seconds = 0;      // from the start to the exit
};

// One running child. Its standard input is a pipe that stays open until close_stdin() (or the
// end of the object), so a prompt that reads lines neither sees end-of-file nor the test's own
// terminal. The child runs in a process group of its own; send_signal goes to the child alone.
// Not thread-safe: use each object from one test thread.
class LauncherProcess {
 public:
  explicit LauncherProcess(LaunchSpec spec);
  // Kills the child's process group (SIGKILL) when the child still runs, and reaps it.
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }

  void send_signal(int signal_number);
  // To the child's whole process group, as a terminal sends Ctrl+C to its foreground group:
  // it reaches every process the child started in its own group.
  void send_signal_to_group(int signal_number);
  void write_stdin(std::string_view data);
  void close_stdin();

  // Waits until standard output (or standard error) holds `text`, or the child has exited and
  // its output is complete, or the time-out passes. True when the text was seen.
  bool wait_for_stdout(std::string_view text, double timeout_seconds);
  bool wait_for_stderr(std::string_view text, double timeout_seconds);
  std::string out_so_far();
  std::string err_so_far();

  // Waits for the exit up to `timeout_seconds`; after that kills the child (timed_out set).
  // Output written after the exit by grandchildren that kept the pipes is not waited for.
  RunResult wait(double timeout_seconds);

 private:
  bool wait_for(const std::string& buffer_name, std::string_view text, double timeout_seconds);
  void read_loop();
  // Closes the pipes and removes the home that this object made.
  void release();

  LaunchSpec spec_;
  std::filesystem::path own_home_;  // made by this object, removed with it
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_fd_[2] = {-1, -1};  // tells the reader to stop
  double started_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::thread reader_;
};

// Starts the child and waits for its exit (spec.timeout_seconds).
RunResult run_binary(const LaunchSpec& spec);

// A resource folder for the pack tool, made at test time.
struct TestResources {
  // dist/palvorn-config.json, written with two-space indentation; absent: no file.
  std::optional<nlohmann::ordered_json> config;
  // Raw text for dist/palvorn-config.json instead of `config` (for unusable files).
  std::optional<std::string> raw_config;
  std::string bundle = "window.__PALVORN_RUNTIME_READY__ = true;\n";  // dist/palvorn.production.js
  std::string logo_png = std::string("\x89PNG\r\n\x1a\n", 8) + "test-logo";
  std::string logo_ico = std::string("\0\0\1\0", 4) + "test-icon";
  // certs/ca-bundle.pem; empty: the system's bundle when there is one, else a placeholder.
  std::string ca_bundle_pem;
};

// Writes dist/, assets/ and certs/ below `dir` (made when missing).
void write_test_resources(const std::filesystem::path& dir, const TestResources& resources);

// Runs `palvorn-pack --launcher launcher --resources resources_dir --output output
// --unchecked-config`: tests pack on purpose what the tool would refuse to a release maker, to
// see the launcher's own refusals. Throws std::runtime_error with the tool's output when it fails.
void pack_launcher(const std::filesystem::path& resources_dir, const std::filesystem::path& output,
                   const std::filesystem::path& launcher = stripped_launcher_binary());

// A fresh public key of the OpenSSL key type `type` ("ED25519", or "EC" with the curve
// `parameter`, say) as PEM (SubjectPublicKeyInfo). The private key is discarded.
std::string public_key_pem(const char* type, const char* parameter = nullptr);

// A packaged configuration that passes every packaged-build rule: mode "production", the given
// API URL, a manifest URL on the approved origin `manifest_origin`, one fresh trusted key, the
// bundle's SHA-256 and the version.
nlohmann::ordered_json production_test_config(
    const std::string& bundle, const std::string& api_url = "https://api.palvorn.test/v1",
    const std::string& manifest_origin = "https://updates.palvorn.test",
    const std::string& version = "1.2.3");

// Sends SIGKILL to every process of this user one of whose arguments contains `text` (for
// example a unique temporary profile path): the browsers that a launcher under test started
// and, as it must, left running. Returns how many were signalled.
int kill_processes_mentioning(const std::string& text);

// A fresh directory (mode 0700) under the system's temporary directory; the caller removes it.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Reads a whole file; empty when it cannot be read.
std::string read_file_or_empty(const std::filesystem::path& path);

}  // namespace palvorn::test_support
