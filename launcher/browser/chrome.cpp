#include "launcher/browser/chrome.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/browser/tcp_stream.h"
#include "launcher/browser/web_app_branding.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/os.h"
#include "launcher/platform/paths.h"

namespace palvorn::browser {

namespace fs = std::filesystem;

namespace {

using platform::Os;

struct Entry {
  CandidateKind kind;
  const char* value;
  std::optional<Os> only_on;  // absent: any system
};

constexpr std::optional<Os> ANY_SYSTEM = std::nullopt;
constexpr std::optional<Os> MAC_ONLY = Os::MACOS;
constexpr std::optional<Os> WINDOWS_ONLY = Os::WINDOWS;

// Every candidate, in search order, with the platform on which it can exist.
constexpr Entry ALL_CANDIDATES[] = {
    {CandidateKind::ENVIRONMENT, "CHROME_PATH", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "brave-browser", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "brave-browser-stable", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "brave", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "brave.exe", ANY_SYSTEM},
    {CandidateKind::FIXED_PATH, "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
     MAC_ONLY},
    {CandidateKind::BELOW_HOME, "Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
     MAC_ONLY},
    {CandidateKind::FIXED_PATH,
     "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe", WINDOWS_ONLY},
    {CandidateKind::FIXED_PATH,
     "C:\\Program Files (x86)\\BraveSoftware\\Brave-Browser\\Application\\brave.exe", WINDOWS_ONLY},
    {CandidateKind::BELOW_HOME, "AppData/Local/BraveSoftware/Brave-Browser/Application/brave.exe",
     WINDOWS_ONLY},
    {CandidateKind::SEARCH_PATH, "chrome", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "chrome.exe", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "google-chrome", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "chromium", ANY_SYSTEM},
    {CandidateKind::SEARCH_PATH, "chromium-browser", ANY_SYSTEM},
    {CandidateKind::FIXED_PATH, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
     MAC_ONLY},
    {CandidateKind::FIXED_PATH, "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
     MAC_ONLY},
    {CandidateKind::FIXED_PATH, "/Applications/Chromium.app/Contents/MacOS/Chromium", MAC_ONLY},
    {CandidateKind::BELOW_HOME, "Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
     MAC_ONLY},
    {CandidateKind::BELOW_HOME, "Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
     MAC_ONLY},
    {CandidateKind::BELOW_HOME, "Applications/Chromium.app/Contents/MacOS/Chromium", MAC_ONLY},
    {CandidateKind::FIXED_PATH, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
     WINDOWS_ONLY},
    {CandidateKind::FIXED_PATH, "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
     WINDOWS_ONLY},
    {CandidateKind::BELOW_HOME, "AppData/Local/Google/Chrome/Application/chrome.exe", WINDOWS_ONLY},
    {CandidateKind::FIXED_PATH, "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
     WINDOWS_ONLY},
    {CandidateKind::FIXED_PATH, "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
     WINDOWS_ONLY},
};

bool applies_on(std::optional<Os> only_on, Os os) { return !only_on || *only_on == os; }

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The path a candidate names on this machine, or empty.
std::string resolve(const ChromeCandidate& c) {
  switch (c.kind) {
    case CandidateKind::ENVIRONMENT: {
      const std::string value = env_text(c.value.c_str());
      if (value.empty()) return "";
      if (entry_exists(value)) return value;
      // The search goes on, but the player who set the variable learns why it was not used.
      std::cerr << c.value << " names " << value
                << ", which does not exist; looking for another browser." << std::endl;
      return "";
    }
    case CandidateKind::SEARCH_PATH: {
      const auto found = platform::find_on_path(c.value);
      return found ? found->string() : "";
    }
    case CandidateKind::FIXED_PATH:
      return entry_exists(c.value) ? c.value : "";
    case CandidateKind::BELOW_HOME: {
      const std::optional<fs::path> home = platform::home_directory();
      if (!home) return "";
      // The relative part is written with "/"; Windows gets its own separators.
      const fs::path path = (*home / c.value).make_preferred();
      return entry_exists(path) ? path.string() : "";
    }
  }
  return "";
}

// The argument that opens the game, after branding the installed web app; empty for none.
std::string game_argument(const std::string& profile, const std::string& url, bool app_window,
                          const BrowserSettings& settings) {
  if (!app_window) return url;
  if (is_minibia_pwa_installed(profile)) {
    apply_palvorn_pwa_branding(profile, settings.logo_png, settings.logo_ico);
    return std::string("--app-id=") + MINIBIA_PWA_APP_ID;
  }
  return "--app=" + url;
}

platform::ProcessSpec browser_spec(
    std::vector<std::string> argv,
    platform::ProcessOutput output = platform::ProcessOutput::DISCARD) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.output = output;
  // A process group of its own: a terminal's Ctrl+C reaches the launcher's whole foreground
  // group, and the game must stay open when the launcher ends.
  spec.new_process_group = true;
  return spec;
}

// Chromium's log prefix: "[pid:tid:time:LEVEL:file(line)] ". Absent for a line without one.
struct LogPrefix {
  std::string pid;
  std::string level;
  std::size_t length;
};

std::optional<LogPrefix> log_prefix(std::string_view line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  const std::size_t end = line.find("] ");
  if (end == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view inside = line.substr(1, end - 1);
  for (std::size_t colon; (colon = inside.find(':')) != std::string_view::npos;) {
    fields.push_back(inside.substr(0, colon));
    inside.remove_prefix(colon + 1);
  }
  fields.push_back(inside);
  if (fields.size() < 5) return std::nullopt;
  return LogPrefix{std::string(fields[0]), std::string(fields[3]), end + 2};
}

// How a browser that ended early ended, for its failure: "The browser exited with status 1.";
// under the superuser, with the one thing a player can do about it on a line of its own.
std::string ending_of(platform::Process& process, const BrowserSettings& settings) {
  const int status = process.wait();
  std::string text = status >= 0
                         ? " The browser exited with status " + std::to_string(status) + "."
                         : " The browser was ended by signal " + std::to_string(-status) + ".";
  const std::string reason = browser_exit_reason(process.captured_output(), process.pid());
  if (!reason.empty()) text += " The browser said: " + reason;
  if (settings.as_superuser)
    text += "\nRun PalVorn as a normal user: the browser does not run as root.";
  return text;
}

// Waits up to `timeout` for the started browser's debug port. A browser that has exited
// meanwhile fails at once, with how it ended and the reason it gave.
void wait_for_debug_port(platform::Process& process, int debug_port,
                         std::chrono::milliseconds timeout, const BrowserSettings& settings) {
  const std::string version_url = devtools_http_url(debug_port, "/json/version");
  const std::string fixed =
      "Chrome did not open remote debugging on port " + std::to_string(debug_port) + ".";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    try {
      // Another user's program may hold the port that the browser could not bind.
      require_own_devtools_port(debug_port, settings.timeouts.listener_owner);
    } catch (const ForeignDevToolsPort&) {
      process.terminate();
      throw;
    }
    // Short probes, so that an exit is seen within a second.
    if (net::wait_for_http(version_url,
                           std::clamp<std::chrono::milliseconds>(
                               left, std::chrono::milliseconds::zero(), std::chrono::seconds(1)),
                           settings.http))
      return;
    if (!process.running()) throw Error(fixed + ending_of(process, settings));
    if (left.count() <= 0) {
      process.terminate();
      throw Error(fixed);
    }
  }
}

bool wait_for_game_page(int debug_port, const std::string& url, const BrowserSettings& settings) {
  const StartChromeWaits& waits = settings.start_chrome;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    try {
      if (!list_minibia_targets(debug_port, url, settings).empty()) return true;
    } catch (const Error&) {
      // The browser may still be settling: a failed listing is only another try.
    }
    if (std::chrono::steady_clock::now() - start >= waits.game_page) {
      return false;
    }
    platform::interruptible_sleep(waits.page_poll);
  }
}

// Makes the profile folder when it is missing, owner-only, since it holds the player's browser
// data; a folder that exists is left as it is. A failure names the folder and its purpose, which
// the C++ library's own text ("filesystem error: cannot create directories: ...") does not.
void make_profile_folder(const fs::path& profile) {
  std::error_code ec;
  if (fs::exists(profile, ec)) return;
  if (profile.has_parent_path()) fs::create_directories(profile.parent_path(), ec);
  if (!ec && fs::create_directory(profile, ec)) {
    fs::permissions(profile, fs::perms::owner_all, ec);
  }
  if (ec) {
    throw Error("The browser profile folder " + profile.string() +
                " cannot be made: " + ec.message() + ". Choose another with --profile.");
  }
}

// Something listens on the debug port: the browser of this profile is running, and a new
// start only hands the window to it.
bool debug_port_listens(int debug_port) {
  try {
    TcpStream probe("127.0.0.1", debug_port, std::chrono::seconds(1));
    return true;
  } catch (const NetworkError&) {
    return false;
  }
}

// Creates the profile directory, with any missing parents, when it does not exist; the profile
// itself is owner-only (0700 on POSIX), since it holds the player's browser data. An existing
// one is left as it is.
}  // namespace

std::vector<ChromeCandidate> chrome_candidates(Os os) {
  std::vector<ChromeCandidate> out;
  for (const auto& e : ALL_CANDIDATES) {
    if (applies_on(e.only_on, os)) out.push_back({e.kind, e.value});
  }
  return out;
}

std::string find_chrome(Os os) {
  for (const auto& candidate : chrome_candidates(os)) {
    const std::string path = resolve(candidate);
    if (!path.empty()) return path;
  }
  throw Error("Brave/Chrome/Edge was not found. Set CHROME_PATH to the browser executable.");
}

std::vector<std::string> browser_args(const std::string& chrome, int debug_port,
                                      const std::string& profile) {
  return {chrome, "--remote-debugging-port=" + std::to_string(debug_port),
          "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"};
}

std::unique_ptr<platform::Process> start_chrome(int debug_port, const std::string& profile,
                                                const std::string& url, bool app_window,
                                                const BrowserSettings& settings,
                                                platform::ProcessLauncher& launcher) {
  const StartChromeWaits& waits = settings.start_chrome;
  const std::string version_url = devtools_http_url(debug_port, "/json/version");
  // A listener of another user on the port ends the start here, before anything is sent to it.
  require_own_devtools_port(debug_port, settings.timeouts.listener_owner);
  if (net::wait_for_http(version_url, waits.existing_probe, settings.http)) return nullptr;
  std::vector<std::string> argv = browser_args(find_chrome(), debug_port, profile);
  make_profile_folder(profile);
  // No browser uses the profile yet, so it reads the entry when it starts.
  if (!url.empty()) allow_loopback_in_preferences(profile, url);
  if (!url.empty()) argv.push_back(game_argument(profile, url, app_window, settings));
  std::unique_ptr<platform::Process> process =
      launcher.start(browser_spec(std::move(argv), platform::ProcessOutput::CAPTURE));
  wait_for_debug_port(*process, debug_port, waits.debug_port, settings);
  process->discard_further_output();
  if (!url.empty() && !wait_for_game_page(debug_port, url, settings)) {
    process->terminate();
    throw Error("Chrome opened no debuggable Minibia PWA page.");
  }
  return process;
}

std::string browser_exit_reason(const std::string& output, int pid) {
  std::string own_error, any_error, last_line;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto prefix = log_prefix(line);
    if (!prefix) {
      last_line = line;
      continue;
    }
    const std::string text(line.substr(prefix->length));
    last_line = text;
    if (prefix->level != "ERROR" && prefix->level != "FATAL") continue;
    any_error = text;
    if (prefix->pid == std::to_string(pid)) own_error = text;
  }
  if (!own_error.empty()) return own_error;
  return any_error.empty() ? last_line : any_error;
}

void open_chrome_instance(int debug_port, const std::string& profile, const std::string& url,
                          bool app_window, const BrowserSettings& settings,
                          platform::ProcessLauncher& launcher) {
  std::vector<std::string> argv = browser_args(find_chrome(), debug_port, profile);
  // A running browser keeps its own preferences and would write over the entry; it holds the
  // grant of the watcher instead.
  if (!debug_port_listens(debug_port)) {
    make_profile_folder(profile);
    allow_loopback_in_preferences(profile, url);
  }
  argv.push_back(game_argument(profile, url, app_window, settings));
  launcher.start(browser_spec(std::move(argv)));
}

}  // namespace palvorn::browser
