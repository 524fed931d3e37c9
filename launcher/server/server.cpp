/*
 * Builds and runs the local server. The constructor hashes the bundle, draws a fresh secret, trims
 * the API URL, derives the game origin and fills an empty update checker or taskbar flash in the
 * tuning with the real ones. `start` checks that the files exist, copies the fields into one
 * shared RouteContext that every request's Handler reads, then binds the HttpServer and starts its
 * loop. The update status lives in one shared UpdateStatusCell, which `current_update_status`,
 * `refresh_update_status` and the context's own refresh all use. `stop` and the destructor only
 * shut the HTTP server down.
 */
#include "launcher/server/server.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "launcher/platform/files.h"
#include "launcher/server/taskbar.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/strings.h"
#include "launcher/util/url.h"

namespace palvorn::server {
namespace {}  // namespace

std::string game_origin_of(const std::string& game_url) {
  auto parts = util::split_url(game_url);
  std::string host = parts.host_bracketed ? "[" + parts.host + "]" : parts.host;
  std::string origin = parts.scheme + "://" + host;
  if (parts.has_port) origin += ":" + parts.port;
  return origin;
}

// 32 bytes are 256 bits, and unpadded Base64 carries 6 bits per character, so the secret has
// ceil(256 / 6) = 43 characters.
std::string new_controller_secret() { return util::base64url_encode(util::random_bytes(32)); }

void verify_production_bundle(const std::filesystem::path& bundle_file,
                              const std::string& expected) {
  // Trimming and lower-casing come before the length check, so an upper-case hash wrapped in
  // blanks is accepted. A wrong length fails before the file is read. A 64-character value that is
  // not hexadecimal passes the length check and then fails the comparison.
  const std::string want = util::ascii_lower(util::trim(expected));
  if (want.size() != 64) throw Error("Packaged installer is missing the production bundle hash.");
  if (util::sha256_hex(platform::read_file(bundle_file)) != want) {
    throw Error("Production bundle verification failed.");
  }
}

// `bundle_sha256` is initialised from `bundle_file`, so `bundle_file` must stay declared before it
// in the class. A read failure propagates out of the constructor.
EmbeddedPalvornServer::EmbeddedPalvornServer(int requested_port, std::filesystem::path bundle_path,
                                             const std::string& given_api_url,
                                             std::string manifest_url,
                                             update::UpdateStatus update_status,
                                             const std::string& game_url, ServerContext context,
                                             ServerTuning tuning)
    : port(requested_port),
      bundle_file(std::move(bundle_path)),
      bundle_sha256(util::sha256_hex(platform::read_file(bundle_file))),
      secret(new_controller_secret()),
      api_url(util::strip_trailing_slashes(given_api_url)),
      game_origin(game_origin_of(game_url)),
      update_manifest_url(std::move(manifest_url)),
      version(context.version),
      logo_png(std::move(context.logo_png)),
      logo_ico(std::move(context.logo_ico)),
      update_status_(std::make_shared<UpdateStatusCell>(std::move(update_status))),
      tuning_(std::move(tuning)) {
  if (!tuning_.update_checker) {
    // The default checker captures copies of the HTTP settings and trust configuration, because
    // `context` is a by-value parameter that ends with the constructor.
    tuning_.update_checker = [http = context.http, trust = context.update_trust](
                                 const std::string& url, const std::string& version) {
      return update::check_for_update(url, version, http, trust);
    };
  }
  if (!tuning_.flash_taskbar) tuning_.flash_taskbar = flash_taskbar_window;
}

EmbeddedPalvornServer::~EmbeddedPalvornServer() { stop(); }

update::UpdateStatus EmbeddedPalvornServer::refresh_update_status() {
  // The check runs on the calling thread; the cell is written only after it returns.
  update::UpdateStatus status = tuning_.update_checker(update_manifest_url, version);
  update_status_->set(status);
  return status;
}

update::UpdateStatus EmbeddedPalvornServer::current_update_status() const {
  return *update_status_->get();
}

void EmbeddedPalvornServer::start() {
  // `stop` leaves `httpd_` set, so once the server has started, any later call returns here, even
  // after a stop.
  if (httpd_) return;
  std::error_code ec;
  // The error_code overload does not throw; a path it cannot examine counts as absent and gets the
  // not-found message.
  if (!std::filesystem::exists(bundle_file, ec)) {
    throw Error("Production bundle not found: " + bundle_file.string());
  }
  if (!std::filesystem::exists(logo_png, ec) || !std::filesystem::exists(logo_ico, ec)) {
    throw Error("Palvorn logo assets are missing from the installer package.");
  }
  auto context = std::make_shared<RouteContext>();
  context->secret = secret;
  context->game_origin = game_origin;
  context->api_url = api_url;
  context->bundle_file = bundle_file;
  context->logo_png = logo_png;
  context->logo_ico = logo_ico;
  context->version = version;
  context->update_status = update_status_;
  // The request threads may outlive this object, so the refresh owns copies of what it needs.
  context->refresh_update_status = [cell = update_status_, checker = tuning_.update_checker,
                                    url = update_manifest_url, version = version] {
    update::UpdateStatus status = checker(url, version);
    cell->set(status);
    return status;
  };
  context->flash_taskbar_window = tuning_.flash_taskbar;
  // The routes are captured here, so they must be assigned before `start` for requests to reach
  // them.
  context->controller_routes = controller_routes;
  // The handler reads the bound port from the context, which is only known after the bind; no
  // request is served before the loop starts, so setting it right before is race-free.
  auto httpd = std::make_unique<HttpServer>(
      port, [context](HttpExchange& exchange) { Handler(exchange, context).handle(); },
      tuning_.http);
  context->port = httpd->port();
  httpd->start();
  // With a requested port of 0, this replaces it with the port the system chose. A bind failure
  // throws before this line, so `port` keeps the requested value.
  port = httpd->port();
  httpd_ = std::move(httpd);
}

void EmbeddedPalvornServer::stop() {
  // `httpd_` is kept after shutdown, which is what makes a second stop or a later start do nothing
  // more.
  if (httpd_) httpd_->shutdown();
}

}  // namespace palvorn::server
