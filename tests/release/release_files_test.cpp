// The files of a release, as a player downloads them, end to end. ReleaseFilesMade runs the
// release command (scripts/build-installer) once per CTest run, with a test key, a test CA and
// settings whose update origin is a loopback HTTPS port chosen here; the other tests (which
// need it, through the CTest fixture "release_files") serve the release's own signed manifest
// on that port with a certificate of that CA, and start the Linux file on this machine and in
// the minimal Debian 13 root, and the Windows file under Wine, each attached to a real headless
// Chromium on the official game page: the update gate fetches and verifies the manifest, and the
// bundle that the release carries is injected into the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/util/digest.h"
#include "tests/support/controller_api.h"
#include "tests/support/distro_root.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/packaged_run.h"
#include "tests/support/release_cases.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wine_run.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char KEY_ID[] = "release-test";

// Where ReleaseFilesMade leaves the release and what the other tests need to serve it: the
// origin's port, certificate and key, and the inputs of the release command.
fs::path release_dir() { return fs::path(PALVORN_BINARY_DIR) / "release-under-test"; }
fs::path release_out() { return release_dir() / "out"; }
fs::path linux_file() {
  return release_out() / ("palvorn-" + std::string(PACKED_VERSION) + "-linux-x86_64");
}
fs::path windows_file() {
  return release_out() / ("PalVorn-" + std::string(PACKED_VERSION) + ".exe");
}

// Standard output of a command that must succeed.
std::string output_of(const std::vector<std::string>& command) {
  LaunchSpec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  const RunResult result = run_binary(spec);
  if (result.status != 0) {
    throw std::runtime_error(command.front() + " failed: " + result.err);
  }
  return result.out;
}

TEST(ReleaseFilesMade, ByTheReleaseCommand) {
  const fs::path dir = release_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The origin's CA and its leaf for 127.0.0.1 outlive this process: the tests serve with them.
  const TestCa ca;
  fs::copy_file(ca.ca_cert_path(), dir / "ca.pem");
  fs::copy_file(ca.leaf().cert_path, dir / "origin-cert.pem");
  fs::copy_file(ca.leaf().key_path, dir / "origin-key.pem");
  // Below the ephemeral range, so that no port-0 bind takes it before the tests serve on it.
  const std::uint16_t port = stable_loopback_port();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "origin-port") << port << "\n";

  output_of({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out",
             (dir / "release-key.pem").string()});
  const std::string public_key =
      output_of({"/usr/bin/openssl", "pkey", "-in", (dir / "release-key.pem").string(), "-pubout"});
  const Json settings = {
      {"apiUrl", "https://api.palvorn.test/v1"},
      {"updateManifestUrl", origin + "/releases/latest.json"},
      {"updateManifestOrigin", origin},
      {"updateArtifactOrigins", Json::array()},
      {"updateManifestKeys", Json::array({{{"keyId", KEY_ID}, {"publicKey", public_key}}})}};
  std::ofstream(dir / "settings.json") << settings.dump(2) << "\n";
  std::ofstream(dir / "bundle.js", std::ios::binary) << BUNDLE;

  LaunchSpec spec;
  spec.program = fs::path(PALVORN_SOURCE_DIR) / "scripts/build-installer";
  spec.args = {"--version",   PACKED_VERSION,
               "--settings",  (dir / "settings.json").string(),
               "--bundle",    (dir / "bundle.js").string(),
               "--out",       release_out().string(),
               "--key",       (dir / "release-key.pem").string(),
               "--key-id",    KEY_ID,
               "--ca-bundle", (dir / "ca.pem").string()};
  // A build, not a launcher run: it keeps the user's compiler cache.
  if (const char* home = std::getenv("HOME")) spec.home = home;
  spec.timeout_seconds = 3600;
  const RunResult made = run_binary(spec);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  // The configuration that the files carry: production, with the hash of the bundle they carry.
  const std::string config_text = read_file_or_empty(release_out() / "palvorn-config.json");
  const Json config = Json::parse(config_text, nullptr, false);
  ASSERT_TRUE(config.is_object()) << config_text;
  EXPECT_EQ(config["mode"], "production");
  EXPECT_EQ(config["version"], PACKED_VERSION);
  EXPECT_EQ(config["bundleSha256"], util::sha256_hex(BUNDLE));
  for (const fs::path& file : {linux_file(), windows_file()}) {
    const std::string bytes = read_file_or_empty(file);
    EXPECT_NE(bytes.find(config_text), std::string::npos) << file;
    EXPECT_NE(bytes.find(BUNDLE), std::string::npos) << file;
  }
  EXPECT_TRUE(fs::exists(release_out() / "latest.json"));
  EXPECT_TRUE(fs::exists(release_out() / "latest.json.sig"));
}

// The release's update origin: the files of the release command's output folder below
// /releases/, on the port and with the certificate that the release was made to trust.
class ReleaseOrigin {
 public:
  ReleaseOrigin()
      : server_(TlsFiles{(release_dir() / "origin-cert.pem").string(),
                         (release_dir() / "origin-key.pem").string()},
                static_cast<std::uint16_t>(
                    std::stoi(read_file_or_empty(release_dir() / "origin-port")))) {
    for (const auto& entry : fs::directory_iterator(release_out())) {
      server_.route("/releases/" + entry.path().filename().string(),
                    TestResponse::file(entry.path().string()));
    }
  }
  HttpTestServer& server() { return server_; }

 private:
  HttpTestServer server_;
};

class ReleaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(release_out() / "latest.json.sig")) {
      GTEST_FAIL() << "no release in " << release_out() << ": ReleaseFilesMade makes it";
    }
    origin_ = std::make_unique<ReleaseOrigin>();
  }

  // The gate fetched the release's manifest and its signature once each, with the release's
  // version in the User-Agent; the page holds the controller origin that the bundle's run
  // leaves, and the local server serves the release's bundle to it.
  void expect_gate_passed_and_injected(const AttachedPackagedRun& run) {
    HttpTestServer& server = origin_->server();
    EXPECT_EQ(server.requests_to("/releases/latest.json").size(), 1u);
    const auto envelopes = server.requests_to("/releases/latest.json.sig");
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].header("User-Agent"), std::string("PalVorn/") + PACKED_VERSION);
    ASSERT_FALSE(run.page.controller_origin.empty()) << "the bundle was not injected";
    const RawAnswer bundle = run.page.call("GET", "/palvorn.production.js");
    EXPECT_EQ(bundle.status, 200);
    EXPECT_EQ(bundle.body, BUNDLE);
  }

  TestCa game_ca_;
  OfficialGamePage game_{game_ca_};
  std::unique_ptr<ReleaseOrigin> origin_;
};

TEST_F(ReleaseFiles, LinuxFileOnThisMachinePassesTheGateAndInjects) {
  AttachedPackagedRun run = start_attached(game_, launch_directly(linux_file()));
  expect_gate_passed_and_injected(run);
  run.launcher->send_signal(SIGTERM);
  const RunResult result = run.launcher->wait(10);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(ReleaseFiles, LinuxFileInTheDebian13RootPassesTheGateAndInjects) {
  if (const std::string problem = root_problem("trixie-min"); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  // The file alone in the folder that the root sees at /mnt.
  TempDir work("palvorn-release-root");
  fs::copy_file(linux_file(), work.path() / linux_file().filename());
  const std::string program = "/mnt/" + linux_file().filename().string();
  AttachedPackagedRun run = start_attached(game_, [&](const std::vector<std::string>& args) {
    return in_root("trixie-min", work.path(), program, args);
  });
  expect_gate_passed_and_injected(run);
  // SIGTERM to the launcher alone (its process id from the wrapper), so that the exit status
  // that comes back through chroot and unshare is the launcher's own.
  pid_t pid = 0;
  std::ifstream(work / "program.pid") >> pid;
  ASSERT_GT(pid, 0) << "the wrapper wrote no process id";
  ::kill(pid, SIGTERM);
  const RunResult result = run.launcher->wait(20);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST_F(ReleaseFiles, WindowsFileUnderWinePassesTheGateAndInjects) {
  if (const std::string reason = wine_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  start_quiet_wine_server();
  const WindowsUser user;
  // The C runtime's text mode ends a console line with CR LF on Windows.
  AttachedPackagedRun run = start_attached(
      game_,
      [&](const std::vector<std::string>& args) {
        return windows_launch(windows_file(), args, user.env());
      },
      std::string("PalVorn running ") + PACKED_VERSION + ".\r\n", 120);
  expect_gate_passed_and_injected(run);
  // The run serves until interrupted: it ends with its process.
  const RunResult result = run.launcher->wait(0);
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace palvorn::test_support
