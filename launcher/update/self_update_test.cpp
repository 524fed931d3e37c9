/*
 * Tests schedule_windows_update without running PowerShell: a local HTTP server serves the update,
 * and a recording launcher keeps each ProcessSpec instead of starting anything. The fixture builds
 * a status whose size and SHA-256 match the served body, together with an install directory whose
 * name needs quoting. It also wraps create_update_directory to remember the directory it made, so
 * tests can check that the directory is removed on failure and the destructor can remove it on
 * success. The HelperScriptTest cases read the script text line by line and check its parameters,
 * its literal-path cmdlets and its roll-back guard.
 */
#include "launcher/update/self_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/digest.h"
#include "tests/support/http_test_server.h"
#include "tests/support/os_support.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::TestResponse;

// Stands in for the started helper; schedule_windows_update drops the handle, so none of these
// methods are called in these tests.
class RecordingProcess : public platform::Process {
 public:
  int pid() const override { return 777; }
  bool running() override { return true; }
  int wait() override { return 0; }
  std::optional<int> wait_for(std::chrono::milliseconds) override { return std::nullopt; }
  void terminate() override {}
  void kill() override {}
  std::string captured_output() override { return ""; }
};

// Records what would be started; the helper script never runs here.
class RecordingLauncher : public platform::ProcessLauncher {
 public:
  std::unique_ptr<platform::Process> start(const platform::ProcessSpec& spec) override {
    specs.push_back(spec);
    // The spec is recorded before throwing, so a failed start still shows what was attempted.
    if (fail) throw Error("powershell.exe could not be started");
    return std::make_unique<RecordingProcess>();
  }
  std::vector<platform::ProcessSpec> specs;
  bool fail = false;
};

// Gives "" for a missing file, so comparing with a non-empty body fails rather than throws.
std::string read(const fs::path& path) {
  return platform::read_file_if_readable(path).value_or("");
}

class SelfUpdateTest : public testing::Test {
 protected:
  SelfUpdateTest() {
    // The space and the embedded double quotes make the executable path need both quoting and
    // escaping on a Windows command line.
    install_dir_ = home_.home.path() / "Pal Vorn \"beta\"";
    fs::create_directories(install_dir_);
    env_.packaged = true;
    env_.windows = true;
    env_.executable = install_dir_ / "PalVorn.exe";
    env_.process_id = 4242;
    // created_ is set even when a later step fails, which FailuresRemoveTheUpdateDirectory needs
    // to check that the directory is gone.
    env_.create_update_directory = [this] {
      created_ = create_private_update_directory();
      return created_;
    };
    env_.launcher = &launcher_;
    env_.download.packaged = true;
    env_.line_ending = "\r\n";
    server_.route("/PalVorn.exe", TestResponse::text(200, body_));
    status_.checked = true;
    status_.outdated = true;
    status_.latest_version = "1.3.0";
    status_.download_url = server_.url("/PalVorn.exe");
    // Hash and size are taken from body_, so an unchanged fixture passes the download's
    // verification.
    status_.sha256 = manifest_value(util::sha256_hex(body_));
    status_.size = manifest_value(body_.size());
    status_.approved_origin = server_.origin();
  }
  // On success the directory is left for the helper script, which never runs here, so the fixture
  // removes it.
  ~SelfUpdateTest() override {
    std::error_code ignored;
    if (!created_.empty()) fs::remove_all(created_, ignored);
  }
  // Turns the outcome into one string, either the exception's message or "(no error)", so that
  // each case compares with a single EXPECT_EQ.
  std::string schedule_error() {
    return [&]() -> std::string {
      try {
        schedule_windows_update(status_, env_);
      } catch (const std::exception& failure) {
        return failure.what();
      }
      return "(no error)";
    }();
  }

  test_support::ScopedHome home_;
  HttpTestServer server_;
  fs::path install_dir_;
  fs::path created_;
  RecordingLauncher launcher_;
  SelfUpdateEnvironment env_;
  UpdateStatus status_;
  const std::string body_ = "MZ new PalVorn executable";
};

TEST_F(SelfUpdateTest, DownloadsWritesTheScriptAndStartsPowerShell) {
  ASSERT_TRUE(schedule_windows_update(status_, env_));
  ASSERT_FALSE(created_.empty());
  // The directory sits directly under the system temp directory, has the "palvorn-update-" prefix
  // and allows only its owner.
  EXPECT_EQ(created_.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(created_.filename().string().rfind("palvorn-update-", 0), 0u);
  EXPECT_EQ(test_support::access_of(created_), test_support::owner_only_access(true));

  EXPECT_EQ(read(created_ / "PalVorn.exe"), body_);
  std::string script = read(created_ / "apply-update.ps1");
  std::string expected_script;
  // Builds the expected file by the same rule as with_line_endings, with "\r\n" as in
  // env_.line_ending.
  for (char c : windows_update_helper_script()) {
    expected_script += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_EQ(script, expected_script);  // CR LF line endings, no byte-order mark

  ASSERT_EQ(launcher_.specs.size(), 1u);
  const platform::ProcessSpec& spec = launcher_.specs[0];
  std::string dir = created_.string(), exe = env_.executable.string();
  std::string ps1 = (created_ / "apply-update.ps1").string();
  std::string update = (created_ / "PalVorn.exe").string();
  EXPECT_EQ(spec.argv, (std::vector<std::string>{"powershell.exe",
                                                 "-NoProfile",
                                                 "-ExecutionPolicy",
                                                 "Bypass",
                                                 "-File",
                                                 ps1,
                                                 "-ParentProcessId",
                                                 "4242",
                                                 "-ExecutablePath",
                                                 exe,
                                                 "-UpdatePath",
                                                 update,
                                                 "-Version",
                                                 "1.3.0",
                                                 "-ExpectedSize",
                                                 std::to_string(body_.size()),
                                                 "-ExpectedSha256",
                                                 util::sha256_hex(body_),
                                                 "-HelperPath",
                                                 ps1,
                                                 "-UpdateDirectory",
                                                 dir}));
  EXPECT_TRUE(spec.new_process_group);
  EXPECT_EQ(spec.output, platform::ProcessOutput::INHERIT);
  // The executable's path holds spaces and quotes: the C runtime rules quote and escape it.
  std::string line = platform::windows_command_line(spec.argv);
  std::string quoted_exe = "\"" + install_dir_.string() + "/PalVorn.exe\"";
  quoted_exe = std::regex_replace(quoted_exe, std::regex("\"beta\""), "\\\"beta\\\"");
  EXPECT_NE(line.find(" -ExecutablePath " + quoted_exe + " -UpdatePath "), std::string::npos)
      << line;
  // The leading words hold no spaces or quotes, so they appear unquoted.
  EXPECT_EQ(line.rfind("powershell.exe -NoProfile -ExecutionPolicy Bypass -File ", 0), 0u) << line;
}

TEST_F(SelfUpdateTest, HashIsPassedInLowerCaseAndMissingVersionIsUnknown) {
  // Uppercasing the manifest hash checks that parameters_for lowercases it.
  std::string upper = *status_.sha256->text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  status_.sha256 = manifest_value(upper);
  status_.latest_version.reset();
  ASSERT_TRUE(schedule_windows_update(status_, env_));
  const auto& argv = launcher_.specs.at(0).argv;
  // Index 12 is "-Version" and 16 is "-ExpectedSha256", so 13 and 17 hold their values.
  EXPECT_EQ(argv[13], "unknown");
  EXPECT_EQ(argv[17], util::sha256_hex(body_));
}

TEST_F(SelfUpdateTest, OnlyPackagedOutdatedWindowsRunsUpdateThemselves) {
  struct Case {
    std::string name;
    bool packaged;
    bool windows;
    bool outdated;
  };
  // Each case turns off exactly one of the three conditions, keeping the other two true.
  const Case cases[] = {
      {"unpackaged", false, true, true},
      {"not Windows", true, false, true},
      {"current", true, true, false},
  };
  for (const Case& c : cases) {
    env_.packaged = c.packaged;
    env_.windows = c.windows;
    status_.outdated = c.outdated;
    EXPECT_FALSE(schedule_windows_update(status_, env_)) << c.name;
  }
  // No directory, no request and no start shows the gate acts before any side effect.
  EXPECT_TRUE(created_.empty());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(launcher_.specs.empty());
}

TEST_F(SelfUpdateTest, FailuresRemoveTheUpdateDirectory) {
  // One byte short, so the body fails the size check; "/missing" has no route and gives a 404.
  server_.route("/short", TestResponse::text(200, body_.substr(1)));
  struct Case {
    std::string name;
    std::string path;
    bool launcher_fails;
    std::string expected;
  };
  const Case cases[] = {
      {"short download", "/short", false, "Downloaded update failed size or SHA-256 verification."},
      {"missing download", "/missing", false, "HTTP Error 404: Not Found"},
      {"PowerShell does not start", "/PalVorn.exe", true, "powershell.exe could not be started"},
  };
  for (const Case& c : cases) {
    status_.download_url = server_.url(c.path);
    launcher_.fail = c.launcher_fails;
    // Cleared per case so the checks below see only this case's directory.
    created_.clear();
    EXPECT_EQ(schedule_error(), c.expected) << c.name;
    ASSERT_FALSE(created_.empty()) << c.name;
    // The directory existed (created_ is set) and is now gone, so the catch block removed it.
    EXPECT_FALSE(fs::exists(created_)) << c.name;
  }
}

TEST(HelperScriptTest, ParametersMatchTheArgumentsAndPathsAreLiteral) {
  const std::string& script = windows_update_helper_script();
  // Neither CR nor a byte-order mark is in the source text; CR LF comes only from the writer.
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_NE(script.substr(0, 3), "\xEF\xBB\xBF");
  // Every named argument the launcher passes is a parameter of the script, and the other way
  // round.
  std::set<std::string> declared;
  // Matches "]$Name" ending a declaration, either followed by a comma or as the last parameter
  // before the newline.
  std::regex parameter(R"(\]\$([A-Za-z0-9]+),?\n)");
  for (std::sregex_iterator it(script.begin(), script.end(), parameter), end; it != end; ++it) {
    declared.insert((*it)[1]);
  }
  // Default values suffice, because only the argument names are compared.
  HelperScriptParameters p;
  std::set<std::string> passed;
  std::vector<std::string> argv = helper_script_command(p);
  // From index 6 every second element is a script parameter name; substr(1) drops its leading
  // dash, so "-ParentProcessId" becomes "ParentProcessId".
  for (std::size_t i = 6; i < argv.size(); i += 2) passed.insert(argv[i].substr(1));
  EXPECT_EQ(declared, passed);
  // No cmdlet that takes a path may expand wildcards in it.
  std::regex path_cmdlet(R"((Remove-Item|Move-Item|Get-Item|Get-FileHash|Test-Path)\s+(-\w+))");
  int uses = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), path_cmdlet), end; it != end; ++it) {
    EXPECT_EQ((*it)[2], "-LiteralPath") << (*it)[0];
    ++uses;
  }
  // Requires at least one match, so a regex that matches nothing cannot pass silently.
  EXPECT_GT(uses, 0);
}

// The lines of the script, without their leading blanks.
std::vector<std::string> script_lines() {
  std::vector<std::string> lines;
  std::istringstream in(windows_update_helper_script());
  for (std::string line; std::getline(in, line);) {
    // Leading spaces are dropped so lines compare whole, whatever their indentation.
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
  }
  return lines;
}

// A stale ".previous" beside the executable (its removal in the main block ignores errors)
// with a check that fails before the swap must leave the executable alone: the restore is
// guarded by a flag that is set only right after this run moved the executable to the backup.
TEST(HelperScriptTest, RollBackOnlyRestoresABackupThisRunMade) {
  const std::vector<std::string> lines = script_lines();
  const std::string flag = "$MovedToBackup";
  auto index_of = [&](const std::string& text) {
    // Gives lines.size() when the text is absent, hence the ASSERT_LT checks against n.
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto move_away =
      index_of("Move-Item -LiteralPath $ExecutablePath -Destination $BackupPath -Force");
  const auto move_in =
      index_of("Move-Item -LiteralPath $UpdatePath -Destination $ExecutablePath -Force");
  // The first "try {" is the outer block that holds the whole update.
  const auto first_try = index_of("try {");
  const auto size_check = index_of("if ((Get-FileLength $UpdatePath) -ne $ExpectedSize) {");
  const auto n = static_cast<std::ptrdiff_t>(lines.size());
  ASSERT_LT(move_away, n);
  ASSERT_LT(move_in, n);
  // The main block's error branch: the first "} catch {" after the swap.
  const auto catch_line =
      std::find(lines.begin() + move_in, lines.end(), "} catch {") - lines.begin();
  ASSERT_LT(catch_line, n);
  ASSERT_LT(first_try, n);
  ASSERT_LT(size_check, n);

  // The flag starts false before the main block and is set true in one place only: the line
  // right after the move to the backup path, which comes after the checks before the swap and
  // before the update file is moved in.
  std::vector<std::ptrdiff_t> set_true;
  std::ptrdiff_t set_false = -1;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (lines[i] == flag + " = $true") set_true.push_back(i);
    if (lines[i] == flag + " = $false") set_false = i;
  }
  // Exactly one assignment of true, on the line right after the executable is moved to the backup.
  EXPECT_EQ(set_true, std::vector<std::ptrdiff_t>{move_away + 1});
  EXPECT_GE(set_false, 0);
  EXPECT_LT(set_false, first_try);
  EXPECT_LT(size_check, move_away);
  EXPECT_LT(move_away + 1, move_in);

  // Every line of the error branch that touches the executable's path or moves the backup sits
  // inside an `if` whose condition requires the flag.
  std::ptrdiff_t guard = -1;
  int guarded_moves = 0;
  // Scans the error branch up to "finally"; guard holds the latest "if (" line when its condition
  // mentions the flag, and resets at a closing "}".
  for (std::ptrdiff_t i = catch_line; i < n && lines[i] != "} finally {"; ++i) {
    if (lines[i].rfind("if (", 0) == 0) guard = lines[i].find(flag) != std::string::npos ? i : -1;
    if (lines[i] == "}") guard = -1;
    // Counts every line that moves something onto the executable's path or removes the executable.
    const bool restores = lines[i].find("-Destination $ExecutablePath") != std::string::npos ||
                          lines[i].find("Remove-Item -LiteralPath $ExecutablePath") == 0;
    if (restores) {
      EXPECT_NE(guard, -1) << lines[i];
      ++guarded_moves;
    }
  }
  // The guarded if holds both the Remove-Item of the executable and the Move-Item of the backup.
  EXPECT_EQ(guarded_moves, 2);
}

}  // namespace
}  // namespace palvorn::update
