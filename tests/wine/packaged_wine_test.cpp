// The packaged Windows launcher under Wine, started as a player starts it: palvorn-pack.exe packs
// palvorn.exe with resources made here (a production configuration, the bundle, a CA bundle that
// holds only the test CAs), and the packaged run reads its embedded configuration, checks the
// signed manifest over HTTPS from a loopback origin that only the shipped CA bundle can vouch
// for, and then either attaches to a real headless Chromium on the public game page and injects
// the bundle, or downloads the new version and hands over to the update helper script. The
// script runs in the stand-in powershell.exe (palvorn-test-child.exe under that name), which
// does the script's file steps; the new executable then starts with its new version. Sessions
// signed in through the stand-in controller API are kept in Wine's Credential Manager from one
// run to the next until logout. The releases and the session journey are the tables that the
// Linux launcher's tests walk too (tests/support/release_cases.h, session_journey.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "launcher/update/release.h"
#include "launcher/util/json_writer.h"
#include "tests/support/controller_api.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/packaged_run.h"
#include "tests/support/release_cases.h"
#include "tests/support/session_journey.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_child.h"
#include "tests/support/wine_run.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The gate's refusal as the failure report gives it.
const std::string REFUSED = std::string("PalVorn could not start: ") + UNVERIFIED;

// The first release case of the table that lets the build start, or that makes it update.
const ReleaseCase& first_release(bool starts) {
  for (const ReleaseCase& release : release_cases()) {
    if (release.starts == starts) return release;
  }
  throw std::logic_error("the release table has no such case");
}

// The packaged world of tests/support/packaged_run.h, made once for the suite, whose update
// origin is on HTTPS with a test CA of its own and also serves the installer that its manifest
// lists. CTest runs each test in a process of its own, so a build that only one test needs is
// packed by that test (packing under Wine takes seconds).
struct WineRelease {
  WineRelease() { packed = pack(PACKED_VERSION, "packed"); }

  // A packaged build of `version` whose configuration names these servers and whose CA bundle
  // holds the two test CAs and nothing else (or, without `update_ca`, the game page's alone).
  fs::path pack(const std::string& version, const std::string& name, bool update_ca = true) {
    const fs::path resources = world.work / ("resources-" + name);
    write_test_resources(resources, world.resources(version, update_ca));
    const fs::path output = world.work / (name + "/palvorn.exe");
    fs::create_directories(output.parent_path());
    pack_windows_launcher(resources, output);
    return output;
  }

  // Serves the signed manifest of `release` with `file` as its installer, which the origin
  // serves at /palvorn.exe; returns the installer entry.
  Json serve(const ReleaseCase& release, const fs::path& file) {
    const auto [size, sha256] = update::file_size_and_sha256(file);
    const Json installer = {{"url", "/palvorn.exe"}, {"sha256", sha256}, {"size", size}};
    world.manifests.server().route("/palvorn.exe", TestResponse::file(file.string()));
    world.manifests.serve_signed(
        util::dump_default(release_manifest(release, "windows", installer)));
    world.manifests.server().clear_requests();
    return installer;
  }

  HttpTestServer& updates() { return world.manifests.server(); }

  PackagedWorld world{SignedOrigin::Transport::HTTPS};
  fs::path packed;  // PACKED_VERSION
};

class PackagedWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!wine_unavailable_reason().empty()) return;
    start_quiet_wine_server();
    release_ = new WineRelease;
  }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }
  void SetUp() override {
    if (const std::string reason = wine_unavailable_reason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
  }

  static WineRelease& release() { return *release_; }

  // Starts `exe` attached to a new Chromium on the game page with the Windows user's folders,
  // and waits until it runs as `version` and the page holds the injected controller origin.
  AttachedPackagedRun start_attached(const fs::path& exe, const std::string& version) {
    // The C runtime's text mode ends a console line with CR LF on Windows.
    return release().world.start_attached(
        [&](const std::vector<std::string>& args) {
          return windows_launch(exe, args, user_.env());
        },
        "PalVorn running " + version + ".\r\n", 120);
  }

  // Ends the run (which would serve until interrupted) and its browser; returns what the
  // launcher wrote.
  static RunResult stop(AttachedPackagedRun& run) {
    RunResult result = run.launcher->wait(0);
    run.chrome->stop();
    return result;
  }

  // The Credential Manager's entry for a controller session, read by another Windows program.
  static std::optional<std::string> credential_entry(const std::string& id) {
    LaunchSpec spec = windows_launch(windows_binary("palvorn-test-child.exe"),
                                     {"credential", "Palvorn Controller Session:" + id});
    spec.timeout_seconds = 60;
    const RunResult result = run_binary(spec);
    const std::vector<std::string> lines = decode_hex_lines(result.out);
    if (result.status != 0 || lines.size() != 1) return std::nullopt;
    return lines[0];
  }

  static WineRelease* release_;
  WindowsUser user_;
};

WineRelease* PackagedWine::release_ = nullptr;

// The releases that let the build start: the gate fetches the manifest and its envelope once,
// from the embedded manifest URL over HTTPS that only the shipped CA bundle trusts, with the
// embedded version in the User-Agent, and the run injects into the public game page.
TEST_F(PackagedWine, ReleasesThatLetTheBuildStartInjectIntoTheGamePage) {
  for (const ReleaseCase& release_case : release_cases()) {
    if (!release_case.starts) continue;
    SCOPED_TRACE(release_case.what);
    release().serve(release_case, release().packed);
    AttachedPackagedRun run = start_attached(release().packed, PACKED_VERSION);
    const RunResult result = stop(run);
    EXPECT_EQ(result.err, "");
    const auto envelopes = release().updates().requests_to("/latest.json.sig");
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].header("User-Agent"), std::string("PalVorn/") + PACKED_VERSION);
    EXPECT_EQ(release().updates().requests_to("/latest.json").size(), 1u);
    EXPECT_EQ(release().updates().requests_to("/palvorn.exe").size(), 0u);
  }
}

// The journey of tests/support/session_journey.h, which the Linux launcher's test walks with
// the Secret Service: each step's answer and the Credential Manager's entry after it. No token
// reaches the page or the console.
TEST_F(PackagedWine, SessionsOutliveTheLauncherInTheCredentialManagerUntilLogout) {
  release().serve(first_release(true), release().packed);
  std::string id;
  std::string page_bytes;
  std::optional<AttachedPackagedRun> run;
  int current = 0;
  const auto stop_current = [&] {
    const RunResult result = stop(*run);
    expect_no_token_in(result.out + result.err, release().world.api,
                       "the console of run " + std::to_string(current));
  };
  for (const SessionStep& step : session_journey()) {
    if (step.run != current) {
      // Each run is a new launcher with an empty table: only the Credential Manager can know
      // the session.
      if (run) stop_current();
      run.emplace(start_attached(release().packed, PACKED_VERSION));
      current = step.run;
      ASSERT_FALSE(run->page.controller_origin.empty());
    }
    const RawAnswer answer = run->page.call(step.method, step.routed, step.with_id ? id : "",
                                            journey_request_body(step), "", &page_bytes);
    expect_journey_answer(step, answer, id);
    expect_journey_store(step, credential_entry(id), release().world.api);
  }
  stop_current();
  expect_no_token_in(page_bytes, release().world.api, "what the page received");
}

// The CA bundle that the package ships decides whether the update origin is trusted (the table
// that the Linux launcher's test walks too). The manifest answers 404 here, so both runs stop
// at the gate with the failure box, which another Windows program reads and closes; only the
// bundle that holds the origin's CA lets the request through the TLS handshake.
TEST_F(PackagedWine, TheShippedCaBundleDecidesWhetherTheUpdateOriginIsTrusted) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display != nullptr && *display != '\0')
      << "the failure box needs an X display: run under xvfb-run, as ./test --preset windows does";
  HttpTestServer& origin = release().updates();
  origin.route("/latest.json", TestResponse::text(404, "no manifest here"));
  const fs::path without_update_ca = release().pack(PACKED_VERSION, "other-ca", false);
  // The box shows only in a display that the prefix's Wine server was started in.
  restart_wine_server();
  start_quiet_wine_server();
  for (const CaBundleCase& c : ca_bundle_cases()) {
    SCOPED_TRACE(c.what);
    WindowsUser user;
    origin.clear_requests();
    const std::size_t connections = origin.connection_count();
    LauncherProcess reader(windows_launch(windows_binary("palvorn-test-child.exe"),
                                          {"box", "PalVorn startup failed", "90"}));
    LaunchSpec spec = windows_launch(c.holds_origin_ca ? release().packed : without_update_ca,
                                     {"--once"}, user.env());
    spec.timeout_seconds = 120;
    const RunResult run = run_binary(spec);
    const RunResult box = reader.wait(30);

    EXPECT_GT(origin.connection_count(), connections);
    EXPECT_EQ(origin.request_count() > 0, c.holds_origin_ca);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, REFUSED + "\r\n");
    const fs::path log = user.local_app_data / "Palvorn/palvorn.log";
    EXPECT_EQ(box.status, 0) << "no message box appeared: " << box.err;
    EXPECT_EQ(decode_hex_lines(box.out),
              std::vector<std::string>{REFUSED + "\n\nTechnical details were saved to:\n" +
                                       windows_path(log)});
    const std::regex entry(
        "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)\n"
        "The update check failed: .+\n"
        "Stage S1 refused to go on\\.\n\n");
    std::smatch match;
    const std::string text = read_file_or_empty(log);
    ASSERT_TRUE(std::regex_match(text, match, entry)) << text;
    EXPECT_EQ(match[1].str(), REFUSED);
  }
}

// C:\... of the Wine prefix as a Unix path (the prefix maps drive C: to its drive_c folder).
fs::path prefix_path(const std::string& windows) {
  if (windows.rfind("C:\\", 0) != 0) return {};
  std::string rest = windows.substr(3);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return windows_build_dir() / "wineprefix/drive_c" / fs::u8path(rest);
}

// An outdated build downloads and verifies the newer one and starts the helper script with its
// arguments; the launcher ends, and the stand-in powershell.exe does the script's steps: the
// newer file takes the executable's place, the backup and the update folder are gone, and the
// executable then runs as the newer version.
TEST_F(PackagedWine, OutdatedBuildInstallsTheNewVersionThroughTheHelperScript) {
  const ReleaseCase& release_case = first_release(false);
  const fs::path newer = release().pack(release_case.version, "newer");
  const Json installer = release().serve(release_case, newer);
  TempDir work("palvorn-wine-swap");
  // The player's copy, in a folder whose name needs quoting on a command line.
  const fs::path installed = work.path() / fs::u8path(u8"Pal Vorn \u00fc/palvorn.exe");
  fs::create_directories(installed.parent_path());
  fs::copy_file(release().packed, installed);
  fs::create_directories(work / "tools");
  fs::copy_file(windows_binary("palvorn-test-child.exe"), work / "tools/powershell.exe");

  // The launcher runs without the env mode's job, which would end the helper script together
  // with the launcher. Wine hands these variables to the Windows side as they are; WINEPATH
  // puts the stand-in ahead of the prefix's own powershell.exe on PATH. (The update folder
  // lands in the prefix's TEMP then, since Wine sets TEMP itself.)
  LaunchSpec spec = windows_launch(
      installed, {"--once", "--attach", "--debug-port", std::to_string(unused_loopback_port())});
  spec.env["WINEPATH"] = windows_path(work / "tools");
  spec.env["PALVORN_TEST_RECORD"] = windows_path(work / "arguments.txt");
  spec.env["PALVORN_TEST_SCRIPT_REPORT"] = windows_path(work / "report.txt");
  LauncherProcess launcher(spec);
  ASSERT_TRUE(launcher.wait_for_stdout("Press Enter to close: ", 180))
      << launcher.out_so_far() << launcher.err_so_far();
  launcher.write_stdin("\r\n");
  const RunResult result = launcher.wait(60);

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string update_line = std::string("Palvorn update available: ") + PACKED_VERSION +
                                  " -> " + release_case.version + "\r\n";
  EXPECT_EQ(result.out, update_line +
                            "Installing PalVorn update...\r\n"
                            "Version updated to " +
                            release_case.version +
                            ".\r\n"
                            "New version installed. Reopen PalVorn to use the new version.\r\n"
                            "Press Enter to close: ");

  // The helper script's arguments, with the update folder that the launcher made.
  const std::vector<std::string> args = decode_hex_lines(work.read_file("arguments.txt"));
  ASSERT_EQ(args.size(), 21u) << testing::PrintToString(args);
  const std::string directory = args[20];
  const std::string script = directory + "\\apply-update.ps1";
  const std::string pid = args[6];
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  const std::vector<std::string> expected = {"-NoProfile",
                                             "-ExecutionPolicy",
                                             "Bypass",
                                             "-File",
                                             script,
                                             "-ParentProcessId",
                                             pid,
                                             "-ExecutablePath",
                                             windows_path(installed),
                                             "-UpdatePath",
                                             directory + "\\palvorn.exe",
                                             "-Version",
                                             release_case.version,
                                             "-ExpectedSize",
                                             installer["size"].dump(),
                                             "-ExpectedSha256",
                                             installer["sha256"].get<std::string>(),
                                             "-HelperPath",
                                             script,
                                             "-UpdateDirectory",
                                             directory};
  EXPECT_EQ(args, expected);
  const fs::path unix_directory = prefix_path(directory);
  EXPECT_EQ(unix_directory.filename().string().rfind("palvorn-update-", 0), 0u) << directory;

  // What the script's steps left: the newer executable in place, no backup, no update folder.
  EXPECT_EQ(work.read_file("report.txt"), "exit 0\n");
  EXPECT_EQ(update::file_size_and_sha256(installed), update::file_size_and_sha256(newer));
  EXPECT_FALSE(fs::exists(installed.string() + ".previous"));
  EXPECT_FALSE(fs::exists(unix_directory)) << unix_directory;

  AttachedPackagedRun next = start_attached(installed, release_case.version);
  stop(next);
}

}  // namespace
}  // namespace palvorn::test_support
