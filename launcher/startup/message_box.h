// Desktop message boxes for packaged runs: MessageBoxW on Windows, the "osascript" alert tool on
// macOS, nothing on other platforms. The platform files (message_box_posix.cpp,
// message_box_mac.cpp, message_box_win.cpp) hold show_message_box; the AppleScript text is
// built here, in portable code, so that it can be checked on every platform.
#pragma once

#include <string>
#include <string_view>

namespace palvorn::startup {

// How long the macOS alert may hold the launcher up before the tool is ended.
inline constexpr double MAC_ALERT_TIMEOUT_SECONDS = 30.0;

// Windows MessageBoxW types: the error icon or the information icon, each with an OK button.
inline constexpr unsigned WINDOWS_BOX_ERROR = 16;
inline constexpr unsigned WINDOWS_BOX_INFORMATION = 64;

// Escapes text for an AppleScript string literal: backslashes doubled, then a backslash before
// every double quote; with `message` also every line feed becomes backslash-n.
std::string applescript_escape(std::string_view text, bool message);

// The one statement given to osascript -e:
//   display alert "{title}" message "{message}" as critical|informational
std::string applescript_alert_statement(std::string_view title, std::string_view message,
                                        bool error);

// The macOS alert: runs "osascript" (found on PATH) with "-e" and the alert statement, its
// output discarded and its status ignored, and ends it after `timeout_seconds`. Never fails: a
// missing tool skips the box. Portable, so that tests run it against a stand-in osascript.
void show_osascript_alert(const std::string& title, const std::string& message, bool error,
                          double timeout_seconds = MAC_ALERT_TIMEOUT_SECONDS);

// Shows the box on this platform and returns when it is gone (the macOS tool after at most
// MAC_ALERT_TIMEOUT_SECONDS). Never fails; does nothing where there is no box. Callers decide
// whether the run is packaged.
void show_message_box(const std::string& title, const std::string& message, bool error);

}  // namespace palvorn::startup
