// The server stage (S3): verifies the bundle and starts the local server, handing on the bound
// port, the controller secret and the bundle hash.
#pragma once

#include <memory>
#include <string>

#include "launcher/config/launch_options.h"
#include "launcher/config/run_context.h"
#include "launcher/update/update_check.h"

namespace palvorn::server {

class EmbeddedPalvornServer;

struct ServerStage {
  std::shared_ptr<EmbeddedPalvornServer> server;  // null when no local server runs
  int port = 0;                                   // the bound port; 0 without a local server
  std::string secret;                             // empty without a local server
  std::string bundle_sha256;                      // empty without a local server
};

// Starts the local server on --server-port (a port of the system's choosing when packaged),
// after checking a packaged run's bundle against the packaged configuration. Fails with Error.
ServerStage run_server_stage(const config::LaunchOptions& options,
                             const config::RunContext& context, const update::UpdateStatus& status);

// Stops the local server's accept loop, when there is one. Never fails.
void stop_server_stage(ServerStage& stage);

}  // namespace palvorn::server
