// The hand-over to the update helper script on Windows, with real processes: the launcher finds
// "powershell.exe" by the ordinary program search and starts it with exactly the helper
// script's arguments. PowerShell itself cannot run here; a stand-in (palvorn-test-child.exe
// copied as powershell.exe) records what it was given.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/platform/files.h"
#include "launcher/update/self_update.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/digest.h"
#include "tests/support/http_test_server.h"
#include "tests/support/os_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_child.h"

namespace palvorn::update {
namespace {

namespace fs = std::filesystem;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestResponse;

std::string read(const fs::path& path) {
  return platform::read_file_if_readable(path).value_or("");
}

// A path in UTF-8, as the stand-in records its arguments.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(WindowsSelfUpdateTest, StartsThePowerShellFoundOnPathWithTheHelperScriptArguments) {
  test_support::ScopedHome home;
  TempDir tools("palvorn-tools");
  fs::copy_file(test_support::test_child_program(), tools / "powershell.exe");
  const fs::path record = tools / "arguments.txt";
  ScopedEnv path("PATH", tools.path().string());
  ScopedEnv record_env("PALVORN_TEST_RECORD", record.string());

  const fs::path install_dir = home.home.path() / u8"Pal Vorn \u00fc beta";
  fs::create_directories(install_dir);
  const std::string body = "MZ new PalVorn executable";
  HttpTestServer server;
  server.route("/PalVorn.exe", TestResponse::text(200, body));

  fs::path created;
  SelfUpdateEnvironment env;
  env.packaged = true;
  env.windows = true;
  env.executable = install_dir / "PalVorn.exe";
  env.process_id = 4242;
  env.create_update_directory = [&] { return created = create_private_update_directory(); };
  env.launcher = &platform::real_process_launcher();
  env.download.packaged = true;
  env.line_ending = "\r\n";
  UpdateStatus status;
  status.checked = true;
  status.outdated = true;
  status.latest_version = "1.3.0";
  status.download_url = server.url("/PalVorn.exe");
  const std::string sha256 = util::sha256_hex(body);
  std::string upper = sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  status.sha256 = manifest_value(upper);
  status.size = manifest_value(body.size());
  status.approved_origin = server.origin();

  ASSERT_TRUE(schedule_windows_update(status, env));
  ASSERT_FALSE(created.empty());
  // The update directory holds the download and the script.
  EXPECT_EQ(read(created / "PalVorn.exe"), body);
  const fs::path script = created / UPDATE_HELPER_SCRIPT;
  EXPECT_EQ(read(script).substr(0, 6), "param(");

  const std::vector<std::string> expected = {"-NoProfile",
                                             "-ExecutionPolicy",
                                             "Bypass",
                                             "-File",
                                             utf8(script),
                                             "-ParentProcessId",
                                             "4242",
                                             "-ExecutablePath",
                                             utf8(env.executable),
                                             "-UpdatePath",
                                             utf8(created / "PalVorn.exe"),
                                             "-Version",
                                             "1.3.0",
                                             "-ExpectedSize",
                                             std::to_string(body.size()),
                                             "-ExpectedSha256",
                                             sha256,
                                             "-HelperPath",
                                             utf8(script),
                                             "-UpdateDirectory",
                                             utf8(created)};
  // The stand-in runs on its own; wait for its record to be complete.
  std::vector<std::string> got;
  for (int i = 0; i < 200 && got.size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = test_support::decode_hex_lines(read(record));
  }
  EXPECT_EQ(got, expected);
  std::error_code ignored;
  fs::remove_all(created, ignored);
}

// The update directory, which receives the new executable before the swap, is the user's
// alone.
TEST(WindowsSelfUpdateTest, TheUpdateDirectoryIsTheUsersAlone) {
  test_support::ScopedHome home;
  const fs::path created = create_private_update_directory();
  EXPECT_EQ(test_support::access_of(created), "owner only");
  std::error_code ignored;
  fs::remove_all(created, ignored);
}

}  // namespace
}  // namespace palvorn::update
