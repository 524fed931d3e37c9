/*
 * Reports a start-up failure in three places: one escaped line on standard error, an entry
 * appended to the diagnostic log, and a message box in packaged runs. Both report_startup_failure
 * overloads build a trace section and hand it to report, which escapes the message once and uses
 * that line everywhere. The box names the log file only when the entry was written, and each
 * public step swallows its own errors.
 */
#include "launcher/startup/failure_report.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <system_error>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "launcher/config/resources.h"
#include "launcher/platform/paths.h"
#include "launcher/startup/message_box.h"
#include "launcher/util/strings.h"

namespace palvorn::startup {

namespace fs = std::filesystem;

namespace {

const char FAILURE_BOX_TITLE[] = "PalVorn startup failed";

// Unset and empty variables both count as absent, so the log path falls through to the next
// choice.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string utc_timestamp() {
  namespace chrono = std::chrono;
  // Flooring to seconds and then days splits the instant into a UTC date and a time of day; 90061
  // s past the epoch gives 1970-01-02T01:01:01Z.
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{now - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string type_name(const std::exception& error) {
  const char* raw = typeid(error).name();
#if __has_include(<cxxabi.h>)
  int status = 0;
  // The Itanium ABI demangler turns mangled names into readable ones such as palvorn::Error. The
  // buffer it allocates is released with free, and when it fails the raw name is used.
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
#endif
  return raw;
}

// Adds a line feed only when one is missing, so an empty trace becomes one empty line.
std::string ensure_final_line_feed(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string native_text(const fs::path& path) {
  // Going through u8string gives the path's UTF-8 bytes on every platform.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

void report(const std::string& message, const std::string& trace) {
  // The message may carry a peer's text (a page's exception, an answer's reason): it reaches
  // the terminal, the log and the box with its control characters escaped, and its later lines
  // indented, so that it cannot forge a line of the launcher's or a log entry.
  const std::string line = util::peer_text("PalVorn could not start: " + message);
  std::cerr << line << std::endl;
  std::optional<fs::path> log_path;
  // The box names the log only when the entry was actually written.
  if (write_diagnostic_log_entry(line, trace)) log_path = diagnostic_log_path();
  show_packaged_message(FAILURE_BOX_TITLE, failure_box_text(line, log_path), true);
}

}  // namespace

fs::path diagnostic_log_path() {
  fs::path base;
  if (auto local = non_empty_env("LOCALAPPDATA")) {
    base = fs::path(*local);
  } else if (auto roaming = non_empty_env("APPDATA")) {
    base = fs::path(*roaming);
  } else {
    // With neither variable set and no home directory, the base is .palvorn in the working
    // directory.
    base = platform::home_directory().value_or(fs::path(".")) / ".palvorn";
  }
  return (base / "Palvorn" / "palvorn.log").make_preferred();
}

bool write_diagnostic_log_entry(const std::string& message, const std::string& trace) {
  try {
    const fs::path path = diagnostic_log_path();
    std::error_code ec;
    // The error-code form makes a parent that is a file give false instead of throwing.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return false;
    const std::string entry =
        "[" + utc_timestamp() + "] " + message + "\n" + ensure_final_line_feed(trace) + "\n";
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) return false;
    out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
    out.flush();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

std::string failure_box_text(const std::string& failure_line,
                             const std::optional<fs::path>& log_path) {
  if (!log_path) return failure_line;
  return failure_line + "\n\nTechnical details were saved to:\n" + native_text(*log_path);
}

void report_startup_failure(const std::exception& error, const std::string& stage) {
  try {
    const std::string message = error.what();
    // The message is escaped here as well, because the trace reaches the log exactly as written.
    const std::string trace = "Failure type: " + type_name(error) + "\n" + "Failure message: " +
                              ensure_final_line_feed(util::peer_text(message)) +
                              "Caught in stage: " + stage + "\n";
    report(message, trace);
  } catch (...) {
    // The report never ends the run by itself.
  }
}

void report_startup_failure(const std::string& message, const std::string& stage,
                            const std::string& cause) {
  try {
    if (!cause.empty()) {
      // With a cause, the trace is the cause's text followed by the stage that refused.
      report(message, ensure_final_line_feed(cause) + "Stage " + stage + " refused to go on.\n");
      return;
    }
    report(message, "No failure was being handled: stage " + stage + " refused to go on.\n");
  } catch (...) {
  }
}

void show_packaged_message(const std::string& title, const std::string& message, bool error) {
  try {
    // Unpackaged runs show no box; the console line and the log entry still carry the failure.
    if (!config::is_packaged()) return;
    show_message_box(title, message, error);
  } catch (...) {
  }
}

}  // namespace palvorn::startup
