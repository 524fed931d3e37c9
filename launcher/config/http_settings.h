// The settings of the launcher's own outbound HTTP requests, built from what the configuration
// layer knows: the packaged CA bundle and the launcher's version. Every module that makes a
// request is handed these and passes them to the network layer.
#pragma once

#include <string>
#include <string_view>

#include "launcher/net/http.h"

namespace palvorn::config {

// "PalVorn/{version}", the User-Agent of every request the launcher sends.
std::string user_agent(std::string_view version);

// The packaged CA bundle (none in unpackaged runs, where the system store decides) and the
// User-Agent for `version`. Never fails.
net::HttpSettings http_settings(std::string_view version);

}  // namespace palvorn::config
