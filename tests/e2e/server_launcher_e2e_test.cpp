// The server stage run by the real launcher binary: unpackaged it listens on the requested
// --server-port and serves the --bundle-file (relative, through a symbolic link); packaged it
// binds a port of the system's choosing, which health and the controller origin given to the
// page both carry, and it refuses a bundle that does not match the packaged hash. The secret
// never appears on the launcher's console.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "launcher/config/packaged_config.h"
#include "launcher/util/digest.h"
#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/game_page.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/packaged_run.h"
#include "tests/support/raw_http.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {
namespace {

namespace fs = std::filesystem;

std::string unreachable_manifest_url() {
  return "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/latest.json";
}

// GET of a routed path with the page's Host and Origin; the answer's body, or "" without 200.
std::string page_get(const std::string& controller_origin, const std::string& game_origin,
                     const std::string& routed) {
  // controller_origin: "http://localhost:{port}/{secret}"
  const std::string rest = controller_origin.substr(std::string("http://").size());
  const std::string host = rest.substr(0, rest.find('/'));
  const int port = std::stoi(host.substr(host.find(':') + 1));
  std::string answer = raw_exchange(port, "GET " + rest.substr(rest.find('/')) + routed +
                                              " HTTP/1.1\r\nHost: " + host +
                                              "\r\nOrigin: " + game_origin + "\r\n\r\n");
  if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) return "";
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

std::string health_body(int port, const std::string& version) {
  return R"({"app": "palvorn", "mode": "embedded", "port": )" + std::to_string(port) +
         R"(, "version": ")" + version + R"("})";
}

TEST(ServerLauncherE2e, UnpackagedRunListensOnTheRequestedPort) {
  GamePage game;
  const std::string game_url = game.url("?pwa=1");
  HeadlessChromium chrome({game_url});
  TempDir work;
  work.write_file("real/bundle.js", BUNDLE);
  fs::create_symlink(work / "real/bundle.js", work / "link.js");
  const int port = unused_loopback_port();

  LaunchSpec spec;
  spec.cwd = work.path();
  spec.args = {"--update-manifest-url",
               unreachable_manifest_url(),
               "--server-port",
               std::to_string(port),
               "--attach",
               "--debug-port",
               std::to_string(chrome.debug_port()),
               "--url",
               game_url,
               "--bundle-file",
               "link.js",
               "--once"};
  LauncherProcess launcher(spec);
  ASSERT_TRUE(launcher.wait_for_stdout("PalVorn running", 60)) << launcher.err_so_far();
  // Outside the secret the gate answers 404 with the CORS block of this game origin.
  const std::string outside = mask_http_date(
      raw_exchange(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                             "\r\nOrigin: " + game.server().origin() + "\r\n\r\n"));
  EXPECT_EQ(outside.substr(0, outside.find("\r\n")), "HTTP/1.0 404 Not Found");
  EXPECT_NE(outside.find("\r\nAccess-Control-Allow-Origin: " + game.server().origin() + "\r\n"),
            std::string::npos);

  const std::string controller = injected_controller_origin(chrome.debug_port(), game_url);
  ASSERT_FALSE(controller.empty()) << launcher.err_so_far();
  const std::string expected_start = "http://localhost:" + std::to_string(port) + "/";
  ASSERT_EQ(controller.rfind(expected_start, 0), 0u);
  const std::string secret = controller.substr(expected_start.size());
  EXPECT_EQ(secret.size(), 43u);

  const std::string game_origin = game.server().origin();
  EXPECT_EQ(page_get(controller, game_origin, "/palvorn/health"),
            health_body(port, config::version_of(config::load_packaged_config())));
  EXPECT_EQ(page_get(controller, game_origin, "/palvorn.production.js"), BUNDLE);

  launcher.send_signal(SIGTERM);
  RunResult result = launcher.wait(10);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find(secret), std::string::npos);
  EXPECT_EQ(result.err.find(secret), std::string::npos);
}

// A packaged launcher of the packaged world (tests/support/packaged_run.h), whose update check
// finds it current, with `bundle_sha256` as its configuration's bundle hash.
struct PackagedLauncher {
  explicit PackagedLauncher(const std::string& bundle_sha256) {
    TestResources resources = world.resources();
    (*resources.config)["bundleSha256"] = bundle_sha256;
    pack_with(resources, world.work / "resources", program());
  }
  fs::path program() const { return world.work / "palvorn-packaged"; }

  PackagedWorld world;
};

TEST(ServerLauncherE2e, PackagedRunBindsAPortOfTheSystemsChoosing) {
  // The hash as a release maker may paste it: in capitals, with spaces around it.
  PackagedLauncher packaged("  " + [] {
    std::string h = util::sha256_hex(BUNDLE);
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }() + " ");
  AttachedPackagedRun run = packaged.world.start_attached(launch_directly(packaged.program()));
  const std::string controller = run.page.controller_origin;
  ASSERT_FALSE(controller.empty());
  const std::string rest = controller.substr(std::string("http://localhost:").size());
  const int port = std::stoi(rest.substr(0, rest.find('/')));
  EXPECT_NE(port, config::DEFAULT_SERVER_PORT);
  EXPECT_EQ(page_get(controller, OFFICIAL_GAME_ORIGIN, "/palvorn/health"),
            health_body(port, "1.2.3"));

  run.launcher->send_signal(SIGTERM);
  RunResult result = run.launcher->wait(10);
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string secret = rest.substr(rest.find('/') + 1);
  EXPECT_EQ(result.out.find(secret), std::string::npos);
  EXPECT_EQ(result.err.find(secret), std::string::npos);
}

TEST(ServerLauncherE2e, PackagedRunRefusesABundleThatDoesNotMatchItsHash) {
  const std::string hash = util::sha256_hex(BUNDLE);
  struct Case {
    std::string configured;
    std::string line;
  } cases[] = {
      {hash.substr(1),
       "PalVorn could not start: Packaged installer is missing the production bundle hash."},
      {"", "PalVorn could not start: Packaged installer is missing the production bundle hash."},
      {std::string(64, 'a'), "PalVorn could not start: Production bundle verification failed."},
  };
  for (const auto& tc : cases) {
    PackagedLauncher packaged(tc.configured);
    LaunchSpec spec;
    spec.program = packaged.program();
    spec.args = {"--once"};
    RunResult result = run_binary(spec);
    EXPECT_EQ(result.status, 1) << tc.configured << result.err;
    EXPECT_NE(result.err.find(tc.line + "\n"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace palvorn::test_support
