// The packaged executable on another Debian release: a player's Linux file must run on a
// system that has nothing of the build machine, so these tests pack the freshly built launcher
// and start it with chroot in the roots that scripts/distro-root makes (tests/distro/in-root
// runs it there). In the minimal root it prints its help and refuses to start when its update
// origin cannot be reached; in the root with libsecret, D-Bus and gnome-keyring it stores a
// session at login and a later run loads it again. The browser, the game page, the update
// origin and the controller API stay on the host, on loopback, which the root shares.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "launcher/config/packaged_config.h"
#include "tests/support/address_space.h"
#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/signed_origin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr char BUNDLE[] = "window.__PALVORN_RUNTIME_READY__ = true; // distro test bundle\n";
constexpr char API_URL[] = "https://api.palvorn.test/v1";
constexpr char GAME_HTML[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Minibia</title></head>"
    "<body><script>window.gameClient = {player: {name: \"Tester\"}};</script></body></html>\n";
constexpr char CREDENTIALS[] = R"({"email": "distro@example.com", "password": "pw"})";
constexpr char HELP_DESCRIPTION[] =
    "\nStart Palvorn and inject it into a Chrome tab for production use.\n";
constexpr char UNVERIFIED[] =
    "PalVorn could not start: PalVorn could not verify that it is current. Check your internet "
    "connection and reopen PalVorn.\n";

// Where scripts/distro-root keeps the roots: the same rule as the script's.
fs::path distro_dir() {
  const char* dir = std::getenv("PALVORN_DISTRO_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/var/cache/palvorn-distro");
}

fs::path in_root_wrapper() { return fs::path(PALVORN_SOURCE_DIR) / "tests/distro/in-root"; }

// The root named `name` (trixie-min, trixie-keyring), or a reason why the test cannot run.
std::string root_problem(const std::string& name) {
  if (geteuid() != 0) return "running a program in another root needs root (chroot, mount)";
  if (!fs::exists(distro_dir() / name / ".palvorn-root")) {
    return "no root at " + (distro_dir() / name).string() + ": run scripts/distro-root";
  }
  return "";
}

// A packaged executable made from the freshly built launcher in a folder of its own, which
// becomes /mnt inside the root; `program` is its path there.
struct PackedInWork {
  TempDir work{"palvorn-distro"};
  std::string program = "/mnt/palvorn";
};

void pack_into(PackedInWork& packed, const TestResources& resources) {
  write_test_resources(packed.work / "resources", resources);
  pack_launcher(packed.work / "resources", packed.work / "palvorn");
}

// The launcher spec that runs `packed` inside the root with these arguments.
LaunchSpec in_root(const std::string& root, const PackedInWork& packed,
                   const std::vector<std::string>& args, bool keyring = false) {
  LaunchSpec spec;
  spec.program = in_root_wrapper();
  if (keyring) spec.args.push_back("--keyring");
  spec.args.push_back((distro_dir() / root).string());
  spec.args.push_back(packed.work.path().string());
  spec.args.push_back(packed.program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.timeout_seconds = 60;
  return spec;
}

TEST(DistroMinimalRoot, PackagedExecutableNeedsNothingElse) {
  const std::string problem = root_problem("trixie-min");
  if (!problem.empty()) GTEST_SKIP() << problem;
  const std::uint16_t closed = unused_loopback_port();  // nobody listens there
  PackedInWork packed;
  TestResources resources;
  resources.bundle = BUNDLE;
  resources.config = production_test_config(BUNDLE, API_URL,
                                            "http://127.0.0.1:" + std::to_string(closed), "1.2.3");
  pack_into(packed, resources);

  // Help: the whole text on standard output, nothing on standard error.
  RunResult help = run_binary(in_root("trixie-min", packed, {"--help"}));
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: palvorn [-h] [--url URL]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(HELP_DESCRIPTION), std::string::npos) << help.out;

  // A start whose update origin cannot be reached stops in the update gate.
  RunResult start = run_binary(in_root(
      "trixie-min", packed, {"--once", "--attach", "--debug-port", std::to_string(closed)}));
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, UNVERIFIED);
  EXPECT_EQ(start.out, "");
  const std::string log = read_file_or_empty(packed.work / "home/.palvorn/Palvorn/palvorn.log");
  const std::regex entry(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)\n"
      "The update check failed: .+\n"
      "Stage S1 refused to go on\\.\n\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log, match, entry)) << "log is\n" << log;
  EXPECT_EQ(match[1].str() + "\n", UNVERIFIED);
  EXPECT_TRUE(fs::is_empty(packed.work / "tmp")) << "the extracted resources were left behind";
}

// The official game page on a loopback TLS server, a signed update origin that says the build
// is current, a stand-in controller API on HTTPS with the same test CA, and a packaged launcher
// whose configuration names them and trusts that CA; each run attaches to a headless Chromium
// of its own on the game page.
class DistroKeyringRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string problem = root_problem("trixie-keyring");
    if (!problem.empty()) GTEST_SKIP() << problem;
    auto cert = ca_.issue({"minibia.com"});
    game_ =
        std::make_unique<HttpTestServer>(TlsFiles{cert.cert_path.string(), cert.key_path.string()});
    game_->route("/play", TestResponse::text(200, GAME_HTML, "text/html; charset=utf-8"));
    make_public(game_->port());

    manifests_.serve_signed(current_release_manifest(packed_.work.path(), "1.2.3"));
    Json config = production_test_config(BUNDLE, api_.base_url(), manifests_.origin(), "1.2.3");
    config["updateManifestKeys"] = manifests_.trust_config_json()["updateManifestKeys"];
    TestResources resources;
    resources.config = config;
    resources.bundle = BUNDLE;
    resources.ca_bundle_pem = ca_.ca_cert_pem();
    pack_into(packed_, resources);
  }

  struct Run {
    std::unique_ptr<HeadlessChromium> chrome;
    std::unique_ptr<LauncherProcess> launcher;
    PageClient page;
  };

  // A packaged run in the root, attached to a fresh Chromium; waits until the page holds the
  // injected controller origin.
  Run start() {
    Run run;
    run.chrome = std::make_unique<HeadlessChromium>(std::vector<std::string>{
        "--host-resolver-rules=MAP minibia.com 127.0.0.1:" + std::to_string(game_->port()),
        "--ignore-certificate-errors", config::DEFAULT_GAME_URL});
    fs::remove(packed_.work / "program.pid");
    run.launcher = std::make_unique<LauncherProcess>(in_root(
        "trixie-keyring", packed_,
        {"--attach", "--debug-port", std::to_string(run.chrome->debug_port()), "--once"}, true));
    EXPECT_TRUE(run.launcher->wait_for_stdout("PalVorn running", 60)) << run.launcher->err_so_far();
    // The origin carries the controller secret: it is used, never printed.
    run.page.controller_origin =
        injected_controller_origin(run.chrome->debug_port(), config::DEFAULT_GAME_URL);
    run.page.game_origin = "https://minibia.com";
    EXPECT_FALSE(run.page.controller_origin.empty()) << run.launcher->err_so_far();
    return run;
  }

  // SIGTERM to the launcher alone (its process id from the wrapper), so that the exit status
  // that comes back through dbus-run-session, chroot and unshare is the launcher's own.
  RunResult stop(Run& run) {
    std::ifstream pid_file(packed_.work / "program.pid");
    pid_t pid = 0;
    pid_file >> pid;
    EXPECT_GT(pid, 0) << "the wrapper wrote no process id";
    if (pid > 0) ::kill(pid, SIGTERM);
    RunResult result = run.launcher->wait(20);
    run.chrome->stop();
    return result;
  }

  static std::string session_id_of(const RawAnswer& answer) {
    auto value = Json::parse(answer.body, nullptr, false);
    if (!value.is_object() || !value["controller_session_id"].is_string()) return "";
    return value["controller_session_id"].get<std::string>();
  }

  TestCa ca_;
  ControllerApiStandIn api_{&ca_};
  std::unique_ptr<HttpTestServer> game_;
  SignedOrigin manifests_;
  PackedInWork packed_;
};

TEST_F(DistroKeyringRoot, SessionStoredAtLoginIsLoadedByTheNextRun) {
  std::string id;
  {
    Run first = start();
    ASSERT_FALSE(first.page.controller_origin.empty());
    RawAnswer login = first.page.call("POST", "/auth/login", "", CREDENTIALS);
    ASSERT_EQ(login.status, 200) << login.body;
    id = session_id_of(login);
    ASSERT_EQ(id.size(), 32u) << login.body;
    RunResult result = stop(first);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // A new launcher with an empty table, a new D-Bus session and a new keyring daemon on the
  // keyring files of the first: only the credential store can know the session.
  Run second = start();
  ASSERT_FALSE(second.page.controller_origin.empty());
  RawAnswer scripts = second.page.call("GET", "/scripts", id);
  EXPECT_EQ(scripts.status, 200) << scripts.body;
  EXPECT_EQ(scripts.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  EXPECT_EQ(session_id_of(second.page.call("POST", "/auth/attach")), id);
  RunResult result = stop(second);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(api_.count("/auth/login"), 1u);
}

}  // namespace
}  // namespace palvorn::test_support
