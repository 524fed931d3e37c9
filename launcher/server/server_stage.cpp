// Placeholder until the local server lands.
#include "launcher/server/server_stage.h"

namespace palvorn::server {

ServerStage run_server_stage(config::LaunchOptions&, const update::UpdateStatus&) { return {}; }
void stop_server_stage(ServerStage&) {}

}  // namespace palvorn::server
