/*
 * Turns the launch options and run context into a running local server. It chooses the bundle
 * path, checks a packaged run's bundle hash, and fills a ServerContext from the run. It then
 * constructs the server, attaches the controller proxy and starts it. The bound port, secret and
 * bundle hash are returned for the next stage.
 */
#include "launcher/server/server_stage.h"

#include <filesystem>

#include "launcher/server/controller_proxy.h"
#include "launcher/server/server.h"

namespace palvorn::server {
namespace {

// The --bundle-file path made absolute against the working directory with symbolic links
// resolved (the file need not exist yet), or the packaged bundle without the option.
std::filesystem::path chosen_bundle_file(const config::LaunchOptions& options,
                                         const config::RunContext& context) {
  // An absent option and an empty one both fall back to the packaged bundle.
  if (!options.bundle_file || options.bundle_file->empty()) {
    return context.resources.production_bundle;
  }
  std::filesystem::path given = std::filesystem::absolute(*options.bundle_file);
  std::error_code ec;
  // `weakly_canonical` resolves links in the part of the path that exists. On an error the purely
  // lexical form is used, so "/a/./b/../c.js" becomes "/a/c.js".
  auto resolved = std::filesystem::weakly_canonical(given, ec);
  return ec ? given.lexically_normal() : resolved;
}

}  // namespace

ServerStage run_server_stage(const config::LaunchOptions& options,
                             const config::RunContext& context,
                             const update::UpdateStatus& status) {
  const auto bundle = chosen_bundle_file(options, context);
  // Only packaged runs are checked, and the check runs before the constructor hashes the file for
  // itself.
  if (context.packaged) verify_production_bundle(bundle, context.packaged_config.bundle_sha256);
  // Packaged runs ignore --server-port; 0 lets the system choose a free port.
  const int port = context.packaged ? 0 : options.server_port;
  ServerContext server_context;
  server_context.version = context.version;
  server_context.http = context.http;
  server_context.update_trust = context.update_trust();
  server_context.logo_png = context.resources.logo_png;
  server_context.logo_ico = context.resources.logo_ico;
  auto server = std::make_shared<EmbeddedPalvornServer>(port, bundle, options.api_url,
                                                        options.update_manifest_url, status,
                                                        options.url, std::move(server_context));
  // The proxy gets the server's trimmed `api_url`. It is attached before `start`, because `start`
  // snapshots `controller_routes`.
  server->controller_routes =
      make_controller_proxy(server->api_url, context.http, context.packaged);
  server->start();
  // `server->port` is read after `start`, so it is the bound port rather than the requested one.
  return ServerStage{server, server->port, server->secret, server->bundle_sha256};
}

void stop_server_stage(ServerStage& stage) {
  // A default ServerStage has a null server, and stopping it does nothing.
  if (stage.server) stage.server->stop();
}

}  // namespace palvorn::server
