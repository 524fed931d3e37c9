// The packaged configuration (dist/palvorn-config.json), the launcher's version, the built-in
// constants and the default browser-profile directory. The file is parsed once, where it is
// read, into the PackagedConfig record; nothing after that sees its JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/platform/os.h"
#include "palvorn_settings.h"

namespace palvorn::config {

inline constexpr int DEFAULT_SERVER_PORT = 3100;
inline constexpr int DEFAULT_DEBUG_PORT = 9222;
inline constexpr double DEFAULT_POLL_INTERVAL = 1.0;
inline const std::string DEFAULT_GAME_URL =
    std::string("https://") + settings::GAME_HOST + "/play?pwa=1";
inline const std::string DEFAULT_UPDATE_MANIFEST_URL = settings::DEFAULT_UPDATE_MANIFEST_URL;

// A member that must hold a list, as the file wrote it: missing, a list, or another value. The
// trust rules refuse some of these forms, so they are kept apart.
template <typename T>
struct ConfigList {
  bool present = false;
  bool is_list = false;
  std::vector<T> items{};

  bool operator==(const ConfigList&) const = default;
};

// One element of "updateManifestKeys". A member that is missing reads as ""; one that is there
// but holds no text is absent, so that the trust rules can tell the two apart.
struct ManifestKeyEntry {
  bool is_object = true;
  std::optional<std::string> key_id = std::string();
  std::optional<std::string> public_key = std::string();

  bool operator==(const ManifestKeyEntry&) const = default;
};

// The configuration's keys. A text member that is missing or holds another value reads as "".
struct PackagedConfig {
  std::string mode{};                    // "mode"
  std::string api_url{};                 // "apiUrl"
  std::string update_manifest_url{};     // "updateManifestUrl"
  std::string update_manifest_origin{};  // "updateManifestOrigin"
  // "updateArtifactOrigins"; an element that holds no text is absent.
  ConfigList<std::optional<std::string>> update_artifact_origins{};
  ConfigList<ManifestKeyEntry> update_manifest_keys{};  // "updateManifestKeys"
  // "bundleSha256" as text: a text as it stands, missing or null as "", any other value as its
  // JSON form (which no check accepts).
  std::string bundle_sha256{};
  std::string version{};  // "version"

  bool operator==(const PackagedConfig&) const = default;
};

// The configuration held by the project tree or the packaged resources. Never fails.
PackagedConfig load_packaged_config();

// The configuration held by one file: UTF-8 JSON whose top-level value is an object, with a
// leading byte-order mark skipped. A missing or unreadable file, bytes that are not UTF-8,
// text that is not JSON and any other top-level value give the empty configuration. Never fails.
PackagedConfig load_packaged_config_from(const std::filesystem::path& file);
PackagedConfig parse_packaged_config(std::string_view text);

// The configuration's `version` when not empty, else "0.0.0". Never fails.
std::string version_of(const PackagedConfig& config);

// The default --profile directory on `os`: below "Library/Application Support" of the home on
// macOS; elsewhere below LOCALAPPDATA or APPDATA when set and not empty, else below the home
// (".local/share/palvorn" on Linux, ".palvorn" on other systems). Never fails.
std::filesystem::path default_chrome_profile_directory(platform::Os os = platform::current_os());

}  // namespace palvorn::config
