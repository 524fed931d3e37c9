#include "launcher/startup/failure_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "tests/support/launcher_run.h"
#include "tests/support/os_support.h"

namespace palvorn::startup {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  return platform::read_file_if_readable(path).value_or("");
}

// Points HOME and USERPROFILE (the home on Windows) at a private folder and unsets LOCALAPPDATA
// and APPDATA for one test, and puts the test binary's own values back afterwards.
class FailureReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_private_temp_dir("palvorn-report-test");
    for (const char* name : {"HOME", "USERPROFILE", "LOCALAPPDATA", "APPDATA"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    set("HOME", (dir_ / "home").string());
    set("USERPROFILE", (dir_ / "home").string());
    set("LOCALAPPDATA", std::nullopt);
    set("APPDATA", std::nullopt);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name, value);
    fs::remove_all(dir_);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    test_support::set_process_env(name, value);
  }
  // Reports `error` and returns what went to standard error.
  std::string report(const std::exception& error, const std::string& stage) {
    ::testing::internal::CaptureStderr();
    report_startup_failure(error, stage);
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(FailureReportTest, LogPathFollowsLocalAppDataThenAppDataThenHome) {
  struct Case {
    std::optional<std::string> localappdata;
    std::optional<std::string> appdata;
    std::string expected_base;
  };
  const std::string d = dir_.string();
  const Case cases[] = {
      {d + "/local", d + "/roaming", d + "/local"},
      {std::nullopt, d + "/roaming", d + "/roaming"},
      {"", d + "/roaming", d + "/roaming"},
      {"", "", d + "/home/.palvorn"},
      {std::nullopt, std::nullopt, d + "/home/.palvorn"},
  };
  for (const Case& c : cases) {
    set("LOCALAPPDATA", c.localappdata);
    set("APPDATA", c.appdata);
    EXPECT_EQ(diagnostic_log_path(), fs::path(c.expected_base) / "Palvorn" / "palvorn.log");
  }
  EXPECT_FALSE(fs::exists(dir_ / "home")) << "diagnostic_log_path creates nothing";
}

// The clock that the log's time stamps come from, to the whole second. (std::time may read a
// coarser clock that still shows the previous second.)
std::time_t now_seconds() {
  return std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

TEST_F(FailureReportTest, ReportWritesTheLineAndOneLogEntryPerFailure) {
  const auto before = now_seconds();
  EXPECT_EQ(report(Error("Browser did not start."), "S4"),
            "PalVorn could not start: Browser did not start.\n");
  EXPECT_EQ(report(NetworkError("Connection refused", true), "S3"),
            "PalVorn could not start: Connection refused\n");
  const auto after = now_seconds();
  const std::string log = read_all(dir_ / "home/.palvorn/Palvorn/palvorn.log");
  const std::regex entry(
      "\\[(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\\] PalVorn could not start: Browser did "
      "not start\\.\n"
      "Failure type: palvorn::Error\n"
      "Failure message: Browser did not start\\.\n"
      "Caught in stage: S4\n"
      "\n"
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] PalVorn could not start: Connection "
      "refused\n"
      "Failure type: palvorn::NetworkError\n"
      "Failure message: Connection refused\n"
      "Caught in stage: S3\n"
      "\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log, match, entry)) << log;
  std::tm parsed{};
  std::istringstream(match[1].str()) >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%SZ");
  using namespace std::chrono;
  const sys_seconds utc =
      sys_days{year{parsed.tm_year + 1900} / static_cast<unsigned>(parsed.tm_mon + 1) /
               static_cast<unsigned>(parsed.tm_mday)} +
      hours{parsed.tm_hour} + minutes{parsed.tm_min} + seconds{parsed.tm_sec};
  const std::time_t stamp = system_clock::to_time_t(utc);
  EXPECT_GE(stamp, before);  // UTC, to the whole second
  EXPECT_LE(stamp, after);
}

// A message spans several lines, and may quote a peer (a page's exception, a server's output):
// its later lines are indented and its control characters escaped on the console, in the log
// and in the box, so that no line of it passes for a line of the launcher's or for a log entry.
TEST_F(FailureReportTest, MultiLineAndPeerMessagesCannotForgeLinesOrEntries) {
  set("LOCALAPPDATA", (dir_ / "local").string());
  struct Case {
    std::string name, message, shown;
  };
  const std::vector<Case> cases = {
      {"several lines", "Development server exited.\nerror: port in use\n  at serve()",
       "Development server exited.\n  error: port in use\n    at serve()"},
      {"a page's forgery",
       "Page threw.\x1B]0;owned\x07\r\n\n[2026-01-01T00:00:00Z] PalVorn running 9.9.9.",
       "Page threw.\\x1B]0;owned\\x07\\x0D\n  \n  [2026-01-01T00:00:00Z] PalVorn running 9.9.9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report(Error(c.message), "S3"), "PalVorn could not start: " + c.shown + "\n");
    const std::string log = read_all(dir_ / "local/Palvorn/palvorn.log");
    EXPECT_NE(log.find("] PalVorn could not start: " + c.shown +
                       "\nFailure type: palvorn::Error\n"
                       "Failure message: " +
                       c.shown + "\nCaught in stage: S3\n\n"),
              std::string::npos)
        << log;
  }
  // One line that opens an entry per report.
  const std::string log = read_all(dir_ / "local/Palvorn/palvorn.log");
  std::size_t entries = log.rfind('[', 0) == 0 ? 1 : 0;
  for (std::size_t at = log.find("\n["); at != std::string::npos; at = log.find("\n[", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, cases.size()) << log;
}

TEST_F(FailureReportTest, RefusalWithoutAFailureGetsANote) {
  ::testing::internal::CaptureStderr();
  report_startup_failure(std::string("This PalVorn installer is outdated."), "S1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PalVorn could not start: This PalVorn installer is outdated.\n");
  const std::string log = read_all(dir_ / "home/.palvorn/Palvorn/palvorn.log");
  EXPECT_NE(log.find("] PalVorn could not start: This PalVorn installer is outdated.\n"
                     "No failure was being handled: stage S1 refused to go on.\n\n"),
            std::string::npos)
      << log;
}

TEST_F(FailureReportTest, UnusableLogLocationLeavesTheLineAndDropsTheSuffix) {
  // LOCALAPPDATA names a file, so the log folder cannot be made below it.
  std::ofstream(dir_ / "not-a-folder") << "x";
  set("LOCALAPPDATA", (dir_ / "not-a-folder").string());
  EXPECT_EQ(report(Error("Boom."), "S5"), "PalVorn could not start: Boom.\n");
  EXPECT_FALSE(write_diagnostic_log_entry("PalVorn could not start: Boom.", "trace\n"));
  EXPECT_EQ(failure_box_text("PalVorn could not start: Boom.", std::nullopt),
            "PalVorn could not start: Boom.");
  // A log path that is a folder cannot be opened for appending either.
  set("LOCALAPPDATA", (dir_ / "local").string());
  fs::create_directories(dir_ / "local/Palvorn/palvorn.log");
  EXPECT_FALSE(write_diagnostic_log_entry("PalVorn could not start: Boom.", "trace\n"));
  EXPECT_EQ(report(Error("Boom."), "S5"), "PalVorn could not start: Boom.\n");
}

}  // namespace
}  // namespace palvorn::startup
