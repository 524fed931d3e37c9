// The update check: compares the launcher's version with the signed (or, unpackaged, plain)
// update manifest and produces the UpdateStatus record. Never fails: a failed check yields a
// record that carries its error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/config/packaged_config.h"

namespace palvorn::update {

// The JSON object that an update check produces; the local server sends it unchanged.
using UpdateStatus = nlohmann::ordered_json;

// `trust_config` left out: in packaged runs the packaged configuration is the trust
// configuration. `now` is replaceable so that expiry rules can be tested at their edges.
UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
                              const std::optional<config::PackagedConfig>& trust_config =
                                  std::nullopt);

}  // namespace palvorn::update
