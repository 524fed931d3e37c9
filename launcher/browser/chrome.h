// Finding and starting the Chromium-family browser: the candidate search (Brave, then Chrome,
// Chromium and Edge), the common command line with the launcher's profile and debug port, the
// game as an app window (the installed web app by its id, after its icons have been branded
// with the Palvorn logo) or as a tab, and the waits until the browser can be debugged and shows
// a game page. Processes start through a `ProcessLauncher`, so that tests see the exact command
// line. The launcher never ends a browser it started successfully.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/browser/browser_settings.h"
#include "launcher/browser/web_app_branding.h"
#include "launcher/platform/os.h"
#include "launcher/platform/process.h"

namespace palvorn::browser {

enum class CandidateKind { ENVIRONMENT, SEARCH_PATH, FIXED_PATH, BELOW_HOME };

// One place where a browser may be. Candidates whose platform is not the running one are never
// looked at: a Windows path on Linux would otherwise name a file relative to the working
// directory.
struct ChromeCandidate {
  CandidateKind kind;
  std::string value;  // the variable's name, the program name, or the path
};

// The candidates that apply on `os`, in search order. Tests name another system to see its
// search (the macOS application bundles below a fake home) on this one.
std::vector<ChromeCandidate> chrome_candidates(platform::Os os = platform::current_os());

// The first candidate that names an existing entry (search-path names only when the search
// finds an executable). Fails with "Brave/Chrome/Edge was not found. Set CHROME_PATH to the
// browser executable."; a CHROME_PATH naming a missing file is skipped, with a warning on
// standard error that names it.
std::string find_chrome(platform::Os os = platform::current_os());

// The browser's path, then --remote-debugging-port, --user-data-dir, --no-first-run and
// --no-default-browser-check.
std::vector<std::string> browser_args(const std::string& chrome, int debug_port,
                                      const std::string& profile);

// Starts the browser for the game unless one already answers on the debug port (then null and
// nothing is started, branded or opened). Before the start, the profile's preferences allow
// the game origin's loopback access (see loopback_access.h). Waits for the debug port and, with a
// URL, for a game page; on either time-out the started process is terminated and the run fails.
// A browser that exits before its debug port opens fails the run at once, with its exit status
// and its own last error line after the fixed text ("... on port 9222. The browser exited with
// status 1. The browser said: Running as root without --no-sandbox is not supported."), and
// under the superuser a line that tells the player to run PalVorn as a normal user: the
// browser's output is read until its debug port answers, and dropped from then on. A profile
// folder that cannot be made fails with a message that names it. The browser runs in a process
// group of its own, so that a terminal's Ctrl+C to the launcher leaves it running. The waits are
// those of `settings.start_chrome`; the logos brand an installed web app. A program of another
// user on 127.0.0.1 of the debug port fails the start with ForeignDevToolsPort, which names the
// port, before anything is sent to it: at once when it is there before the start, and, when it
// holds the port that the started browser could not bind, after terminating that browser. A
// profile directory made here is owner-only (0700).
std::unique_ptr<platform::Process> start_chrome(
    int debug_port, const std::string& profile, const std::string& url, bool app_window,
    const BrowserSettings& settings = {},
    platform::ProcessLauncher& launcher = platform::real_process_launcher());

// The line of a browser's output that says why it ended: the last error line that the process
// `pid` itself logged (its log prefix "[pid:tid:time:ERROR:file(line)] " taken off), else the last
// error line of any of its processes, else the last line that is not blank; empty when there is
// none. Chromium's helper processes log their own noise ("write: Broken pipe") as the browser
// ends, after the browser's reason.
std::string browser_exit_reason(const std::string& output, int pid);

// Starts one more browser process for the game and returns at once; the process is not kept.
// When nothing listens on the debug port, the profile's preferences first allow the game
// origin's loopback access, as for start_chrome.
void open_chrome_instance(int debug_port, const std::string& profile, const std::string& url,
                          bool app_window, const BrowserSettings& settings = {},
                          platform::ProcessLauncher& launcher = platform::real_process_launcher());

}  // namespace palvorn::browser
