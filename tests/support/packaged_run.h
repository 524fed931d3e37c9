// A packaged run as a player meets it, shared by the tests of the packaged Linux launcher (on
// this machine and in another Debian release's root) and of the Windows launcher under Wine: the
// official game URL answered by a loopback TLS server that Chromium reaches through a host
// mapping and that sits in the public address space, a signed update origin that serves a
// current release, the stand-in controller API on HTTPS, one test CA behind the game page and
// the API, and the packaged configuration and resources that name those servers and trust that
// CA. A run attaches the packaged launcher to a fresh headless Chromium on the game page and
// waits until the page holds the injected controller origin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/http_test_server.h"
#include "tests/support/launcher_run.h"
#include "tests/support/release_cases.h"
#include "tests/support/signed_origin.h"
#include "tests/support/test_ca.h"

namespace palvorn::test_support {

// The origin of the official game page, as the browser and the launcher see it.
inline constexpr char OFFICIAL_GAME_ORIGIN[] = "https://minibia.com";

// The official game page (the stand-in texts' GAME_HTML) over TLS with a leaf of `ca`.
class OfficialGamePage {
 public:
  explicit OfficialGamePage(const TestCa& ca);
  HttpTestServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  // Chromium's arguments that map the game's host to this server, accept its certificate and
  // open the official game URL.
  std::vector<std::string> chromium_args() const;

 private:
  std::unique_ptr<HttpTestServer> server_;
};

// A packaged launcher attached to a browser, as start_attached leaves it.
struct AttachedPackagedRun {
  std::unique_ptr<HeadlessChromium> chrome;
  std::unique_ptr<LauncherProcess> launcher;
  // The page's side of the local server. The controller origin carries the controller secret:
  // tests use it and never print it. Empty when the page was not injected.
  PageClient page;
};

// The launcher's command line for a run attached to the browser at `debug_port`, in the form
// the test starts it (directly, under Wine, in another root, inside a wrapper).
using PackagedLaunch = std::function<LaunchSpec(const std::vector<std::string>& args)>;

// `program` started directly with those arguments.
PackagedLaunch launch_directly(const std::filesystem::path& program);

// Starts a fresh Chromium on `game`, then the launcher that `launch` describes with
// "--attach --debug-port PORT --once"; waits up to `timeout_seconds` until its output holds
// `running` and then until the page holds the injected controller origin, which it does once
// the bundle has run. A failure on the way is reported as a test failure.
AttachedPackagedRun start_attached(const OfficialGamePage& game, const PackagedLaunch& launch,
                                   const std::string& running = "PalVorn running",
                                   double timeout_seconds = 60);

// What a packaged build meets, made once per fixture. `manifest_transport` is the update
// origin's; it serves the current release of PACKED_VERSION until a test serves another.
class PackagedWorld {
 public:
  explicit PackagedWorld(
      SignedOrigin::Transport manifest_transport = SignedOrigin::Transport::HTTP);

  // The production configuration of a build of `version`: this API, this update origin and its
  // key, the bundle's SHA-256.
  nlohmann::ordered_json config(const std::string& version = PACKED_VERSION) const;
  // The resources of that build: its configuration, the stand-in bundle and a CA bundle that
  // holds the game page's test CA and, with `update_ca`, the update origin's (over HTTPS).
  TestResources resources(const std::string& version = PACKED_VERSION, bool update_ca = true) const;

  // start_attached on this world's game page.
  AttachedPackagedRun start_attached(const PackagedLaunch& launch,
                                     const std::string& running = "PalVorn running",
                                     double timeout_seconds = 60) {
    return test_support::start_attached(game, launch, running, timeout_seconds);
  }

  TestCa ca;
  OfficialGamePage game{ca};
  SignedOrigin manifests;
  ControllerApiStandIn api{&ca};
  TempDir work{"palvorn-packaged-run"};
};

// The "controller_session_id" of a login or attach answer's body; empty without one.
std::string controller_session_id_of(const RawAnswer& answer);

// Writes `resources` into `resources_dir` and packs the freshly built Linux launcher with them
// into `output`.
void pack_with(const TestResources& resources, const std::filesystem::path& resources_dir,
               const std::filesystem::path& output);

}  // namespace palvorn::test_support
