#include "launcher/server/server_stage.h"

#include <filesystem>

#include "launcher/config/http_settings.h"
#include "launcher/config/packaged_config.h"
#include "launcher/config/resources.h"
#include "launcher/server/controller_proxy.h"
#include "launcher/server/server.h"

namespace palvorn::server {
namespace {

// The --bundle-file path made absolute against the working directory with symbolic links
// resolved (the file need not exist yet), or the packaged bundle without the option.
std::filesystem::path chosen_bundle_file(const config::LaunchOptions& options) {
  if (!options.bundle_file || options.bundle_file->empty()) {
    return config::resource_path(config::PRODUCTION_BUNDLE);
  }
  std::filesystem::path given = std::filesystem::absolute(*options.bundle_file);
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(given, ec);
  return ec ? given.lexically_normal() : resolved;
}

// The configuration's bundleSha256 as text; absent (or null) gives the empty text.
std::string packaged_bundle_hash() {
  auto config = config::load_packaged_config();
  auto it = config.find("bundleSha256");
  if (it == config.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

ServerStage run_server_stage(const config::LaunchOptions& options,
                             const update::UpdateStatus& status) {
  const auto bundle = chosen_bundle_file(options);
  const bool packaged = config::is_packaged();
  if (packaged) verify_production_bundle(bundle, packaged_bundle_hash());
  const int port = packaged ? 0 : options.server_port;
  auto server = std::make_shared<EmbeddedPalvornServer>(
      port, bundle, options.api_url, options.update_manifest_url, status, options.url);
  server->controller_routes =
      make_controller_proxy(server->api_url, config::http_settings(), packaged);
  server->start();
  return ServerStage{server, server->port, server->secret, server->bundle_sha256};
}

void stop_server_stage(ServerStage& stage) {
  if (stage.server) stage.server->stop();
}

}  // namespace palvorn::server
