/*
 * Assembles a packaged launcher test: the official game page over TLS, the build's configuration
 * and resources, a launch function, and the attached run. PackagedWorld's members are built in
 * declaration order, so ca exists before game and api take it, and the constructor body then has
 * the update origin serve the signed current release for PACKED_VERSION. config and resources read
 * the ports, origins and keys of those servers. start_attached starts Chromium before the
 * launcher, which is given Chromium's debug port.
 */
#include "tests/support/packaged_run.h"

#include <gtest/gtest.h>

#include "launcher/config/packaged_config.h"
#include "tests/support/address_space.h"
#include "tests/support/stand_in_texts.h"

namespace palvorn::test_support {

namespace {

std::unique_ptr<HttpTestServer> official_game_server(const TestCa& ca) {
  // The leaf names the game's host, and the page answers only /play.
  const TestCertificate cert = ca.issue({"minibia.com"});
  auto server =
      std::make_unique<HttpTestServer>(TlsFiles{cert.cert_path.string(), cert.key_path.string()});
  server->route("/play", TestResponse::text(200, GAME_HTML, "text/html; charset=utf-8"));
  make_public(server->port());  // as public as the real game
  return server;
}

}  // namespace

OfficialGamePage::OfficialGamePage(const TestCa& ca) : server_(official_game_server(ca)) {}

std::vector<std::string> OfficialGamePage::chromium_args() const {
  return {"--host-resolver-rules=MAP minibia.com 127.0.0.1:" + std::to_string(port()),
          "--ignore-certificate-errors", config::DEFAULT_GAME_URL};
}

PackagedWorld::PackagedWorld(SignedOrigin::Transport manifest_transport)
    : manifests(manifest_transport) {
  manifests.serve_signed(current_release_manifest(work.path(), PACKED_VERSION));
}

nlohmann::ordered_json PackagedWorld::config(const std::string& version) const {
  nlohmann::ordered_json config =
      production_test_config(BUNDLE, api.base_url(), manifests.origin(), version);
  // Assigns the keys that the signed origin signs with, so the build accepts this world's
  // manifests.
  config["updateManifestKeys"] = manifests.trust_config_json()["updateManifestKeys"];
  return config;
}

TestResources PackagedWorld::resources(const std::string& version, bool update_ca) const {
  TestResources resources;
  resources.config = config(version);
  resources.bundle = BUNDLE;
  resources.ca_bundle_pem = ca.ca_cert_pem();
  const std::filesystem::path update_ca_bundle = manifests.http_settings().ca_bundle;
  // The update origin's CA is appended only when asked for and when there is one; an empty path
  // adds nothing.
  if (update_ca && !update_ca_bundle.empty()) {
    resources.ca_bundle_pem += read_file_or_empty(update_ca_bundle);
  }
  return resources;
}

PackagedLaunch launch_directly(const std::filesystem::path& program) {
  // program is captured by value, so the function stays valid after the caller's path is gone.
  return [program](const std::vector<std::string>& args) {
    LaunchSpec spec;
    spec.program = program;
    spec.args = args;
    return spec;
  };
}

AttachedPackagedRun start_attached(const OfficialGamePage& game, const PackagedLaunch& launch,
                                   const std::string& running, double timeout_seconds) {
  AttachedPackagedRun run;
  run.chrome = std::make_unique<HeadlessChromium>(game.chromium_args());
  run.launcher = std::make_unique<LauncherProcess>(
      launch({"--attach", "--debug-port", std::to_string(run.chrome->debug_port()), "--once"}));
  // EXPECT rather than ASSERT: a failure is recorded, the run is still returned, and the message
  // appends both of the launcher's output streams so far.
  EXPECT_TRUE(run.launcher->wait_for_stdout(running, timeout_seconds))
      << run.launcher->out_so_far() << run.launcher->err_so_far();
  run.page.controller_origin =
      injected_controller_origin(run.chrome->debug_port(), config::DEFAULT_GAME_URL);
  run.page.game_origin = OFFICIAL_GAME_ORIGIN;
  EXPECT_FALSE(run.page.controller_origin.empty()) << run.launcher->err_so_far();
  return run;
}

std::string controller_session_id_of(const RawAnswer& answer) {
  const auto value = nlohmann::ordered_json::parse(answer.body, nullptr, false);
  // Any body that is not a JSON object holding a string controller_session_id gives "".
  if (!value.is_object() || !value["controller_session_id"].is_string()) return "";
  return value["controller_session_id"].get<std::string>();
}

void pack_with(const TestResources& resources, const std::filesystem::path& resources_dir,
               const std::filesystem::path& output) {
  // The resources are written first, because pack_launcher packs what resources_dir holds.
  write_test_resources(resources_dir, resources);
  pack_launcher(resources_dir, output);
}

}  // namespace palvorn::test_support
