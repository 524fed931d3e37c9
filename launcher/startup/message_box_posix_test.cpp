// The macOS alert against a stand-in osascript on PATH: the arguments it is given, its output
// discarded and its status ignored, the time limit after which it is ended, and a missing tool.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/startup/message_box.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace palvorn::startup {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// A stand-in osascript in its own folder, which becomes the whole PATH.
struct FakeOsascript {
  explicit FakeOsascript(const std::string& body) {
    const auto tool = bin.write_file("osascript", "#!/bin/sh\n" + body);
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  // The arguments of the last run, NUL-separated in the record.
  std::vector<std::string> arguments() const {
    std::vector<std::string> out;
    const std::string record = bin.read_file("args");
    std::string::size_type start = 0;
    for (auto end = record.find('\0'); end != std::string::npos; end = record.find('\0', start)) {
      out.push_back(record.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TempDir bin{"palvorn-osascript"};
  ScopedEnv path{"PATH", bin.path().string() + ":/usr/bin:/bin"};
};

TEST(OsascriptAlert, RunsTheToolWithOneAlertStatementAndDiscardsWhatItSays) {
  struct Case {
    std::string title;
    std::string message;
    bool error;
    std::string statement;
  };
  const Case cases[] = {
      {"PalVorn startup failed", "PalVorn could not start: \"x\"\n\nC:\\log", true,
       "display alert \"PalVorn startup failed\" message \"PalVorn could not start: \\\"x\\\""
       "\\n\\nC:\\\\log\" as critical"},
      {"PalVorn is already running", "one line", false,
       "display alert \"PalVorn is already running\" message \"one line\" as informational"},
  };
  for (const auto& c : cases) {
    FakeOsascript tool(
        "printf '%s\\0' \"$@\" > \"$(dirname \"$0\")/args\"\n"
        "echo noise; echo more noise >&2; exit 1\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_osascript_alert(c.title, c.message, c.error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tool.arguments(), (std::vector<std::string>{"-e", c.statement}));
  }
}

TEST(OsascriptAlert, EndsAToolThatOutlivesTheLimit) {
  FakeOsascript tool("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  show_osascript_alert("t", "m", true, 0.5);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(10));
  const pid_t pid = std::stoi(tool.bin.read_file("pid"));
  // Gone, not merely signalled: no such process, or one that is only waiting to be reaped.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
      },
      5));
}

TEST(OsascriptAlert, AMissingToolSkipsTheBox) {
  TempDir empty("palvorn-empty-path");
  ScopedEnv path("PATH", empty.path().string());
  const auto started = std::chrono::steady_clock::now();
  show_osascript_alert("t", "m", false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace palvorn::startup
