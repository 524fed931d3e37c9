// The local server, `EmbeddedPalvornServer`: a loopback HTTP server inside the launcher that
// answers only the game page. Every request must name the loopback address with its own
// port in Host, carry the game origin in Origin, and begin its path with the controller secret.
// It serves the bundle and the logos, reports health, configuration and update status, and
// flashes the taskbar on request. The controller-session and proxy routes join through
// `controller_routes`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "launcher/config/packaged_config.h"
#include "launcher/config/resources.h"
#include "launcher/net/http.h"
#include "launcher/server/handler.h"
#include "launcher/server/http_server.h"
#include "launcher/update/update_check.h"

namespace palvorn::server {

// Runs an update check for (manifest URL, current version); never fails.
using UpdateChecker = std::function<update::UpdateStatus(const std::string& manifest_url,
                                                         const std::string& current_version)>;

// What tests (and only tests) change: shorter time-outs, a checker and a flash of their own.
struct ServerTuning {
  HttpServerOptions http;
  UpdateChecker update_checker;                           // empty: update::check_for_update
  std::function<bool(const std::string&)> flash_taskbar;  // empty: flash_taskbar_window
};

// What the local server takes from the run: the version that its answers and update checks name,
// how update checks go out, and the logo files. The defaults serve tests: version "0.0.0", no trust
// configuration, and the logos of the project tree (or the packaged resources).
struct ServerContext {
  std::string version = "0.0.0";
  net::HttpSettings http;
  std::optional<config::PackagedConfig> update_trust;
  std::filesystem::path logo_png = config::resource_path(config::LOGO_PNG);
  std::filesystem::path logo_ico = config::resource_path(config::LOGO_ICO);
};

// The scheme in lower case, "://" and the URL's host and port as written (no user information).
std::string game_origin_of(const std::string& game_url);

// A fresh controller secret: 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string new_controller_secret();

// Fails with "Packaged installer is missing the production bundle hash." unless `expected`,
// trimmed and lower-cased, has 64 characters, and with "Production bundle verification failed."
// unless it is the file's SHA-256. A file that cannot be read fails with the file system's error.
void verify_production_bundle(const std::filesystem::path& bundle_file,
                              const std::string& expected);

// The local server. Construct, start and stop it on one thread (the main thread); the request
// threads see a snapshot of the fields taken by `start`, so later changes to the fields do not
// reach them. The controller secret is never written to a console line or the log.
class EmbeddedPalvornServer {
 public:
  // Reads the whole bundle file to hash it; fails with the file system's error when it cannot.
  EmbeddedPalvornServer(int port, std::filesystem::path bundle_file, const std::string& api_url,
                        std::string update_manifest_url, update::UpdateStatus update_status,
                        const std::string& game_url = config::DEFAULT_GAME_URL,
                        ServerContext context = {}, ServerTuning tuning = {});
  // Stops accepting; requests being handled go on and end on their own.
  ~EmbeddedPalvornServer();
  EmbeddedPalvornServer(const EmbeddedPalvornServer&) = delete;
  EmbeddedPalvornServer& operator=(const EmbeddedPalvornServer&) = delete;

  // Checks that the bundle and logo files exist, binds both loopback addresses at `port`
  // (127.0.0.1 and [::1], where the system has IPv6: the page is told "localhost", which the
  // browser may try on either), stores the bound port in `port` and starts the HTTP layer's
  // event loop on a background thread. Fails with Error ("Production bundle not found:
  // {bundle_file}", "Palvorn logo assets are missing from the installer package.", or the
  // socket error of the bind, "Address already in use" when another program holds either
  // address of the port).
  void start();

  // Stops accepting and returns once the listening socket is closed; requests being handled go
  // on. Does nothing when not started.
  void stop();

  // Runs the update check with `update_manifest_url` and the context's version, stores the
  // record as the current status and returns it. Never fails. Thread-safe.
  update::UpdateStatus refresh_update_status();

  // The current update status, read whole. Thread-safe.
  update::UpdateStatus current_update_status() const;

  int port;  // requested port (0: the system chooses); after start, the bound port
  std::filesystem::path bundle_file;
  std::string bundle_sha256;  // lower-case hexadecimal, computed once by the constructor
  std::string secret;         // the controller secret; fixed for the object's life
  std::string api_url;        // trailing "/" removed; empty: no controller API configured
  std::string game_origin;
  std::string update_manifest_url;
  std::string version;
  std::filesystem::path logo_png;
  std::filesystem::path logo_ico;
  // The controller-session and proxy routes; set before `start` once they exist.
  std::shared_ptr<ControllerRoutes> controller_routes;

 private:
  std::shared_ptr<UpdateStatusCell> update_status_;
  ServerTuning tuning_;
  std::unique_ptr<HttpServer> httpd_;
};

}  // namespace palvorn::server
