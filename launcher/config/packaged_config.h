// The packaged configuration (dist/palvorn-config.json), the launcher's version, the built-in
// constants and the default browser-profile directory.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "palvorn_settings.h"

namespace palvorn::config {

// The configuration object; an empty object when the file is missing or unusable.
using PackagedConfig = nlohmann::ordered_json;

inline constexpr int DEFAULT_SERVER_PORT = 3100;
inline constexpr int DEFAULT_DEBUG_PORT = 9222;
inline constexpr double DEFAULT_POLL_INTERVAL = 1.0;
inline const std::string DEFAULT_GAME_URL =
    std::string("https://") + settings::GAME_HOST + "/play?pwa=1";
inline const std::string DEFAULT_UPDATE_MANIFEST_URL = settings::DEFAULT_UPDATE_MANIFEST_URL;

// Reads the file anew on every call. Never fails.
PackagedConfig load_packaged_config();

// The configuration held by one file: UTF-8 JSON whose top-level value is an object, with a
// leading byte-order mark skipped. A missing or unreadable file, bytes that are not UTF-8,
// text that is not JSON and any other top-level value give an empty object. Never fails.
PackagedConfig load_packaged_config_from(const std::filesystem::path& file);
PackagedConfig parse_packaged_config(std::string_view text);

// The `version` rule of app_version applied to a given configuration.
std::string version_of(const PackagedConfig& config);

// The configuration's `version` when present and not empty, else "0.0.0". Never fails.
std::string app_version();

// The default --profile directory. Never fails.
std::filesystem::path default_chrome_profile_directory();

}  // namespace palvorn::config
