// The start-up failure report: one line on standard error, one entry in the diagnostic log and,
// in packaged runs on macOS and Windows, a message box. Never fails: problems with the log or the
// box are swallowed.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace palvorn::startup {

// Reports the failure being handled; `stage` names the stage that caught it (for example "S3").
// The trace section of the log entry holds the failure's type, message and stage.
void report_startup_failure(const std::exception& error, const std::string& stage);

// Reports a refusal (the update gate's). `cause` says what failed before it, for support to
// tell a broken release from an offline player (the update check's error), and becomes the
// trace section with the stage; without a cause the section holds a one-line note.
void report_startup_failure(const std::string& message, const std::string& stage,
                            const std::string& cause = "");

// "palvorn.log" in "Palvorn" below LOCALAPPDATA, else APPDATA, else ~/.palvorn. Creates nothing.
std::filesystem::path diagnostic_log_path();

// Appends one entry to the diagnostic log: "[{UTC time}] {message}", the trace section (each
// line ending in a line feed), an empty line. Creates the folders it needs. Returns false, and
// writes nothing, when that fails. Never throws.
bool write_diagnostic_log_entry(const std::string& message, const std::string& trace);

// The failure box's text: the failure line, then, when the log entry was written, two line
// feeds, "Technical details were saved to:", a line feed and the log file's path.
std::string failure_box_text(const std::string& failure_line,
                             const std::optional<std::filesystem::path>& log_path);

// A desktop message box in packaged runs on macOS and Windows; nothing elsewhere. Never fails.
void show_packaged_message(const std::string& title, const std::string& message,
                           bool error = false);

}  // namespace palvorn::startup
