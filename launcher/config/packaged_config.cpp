/*
 * Turns the packaged JSON configuration into a PackagedConfig record and picks the default
 * browser-profile directory. parse_packaged_config strips one byte-order mark and rejects text
 * that is not UTF-8, nested too deeply or not an object. It then copies each known member through
 * text_member, list_member and manifest_key_entry, which keep missing and mistyped members apart
 * for the trust checks. load_packaged_config_from and load_packaged_config feed it file text and
 * turn every failure into the empty record.
 */
#include "launcher/config/packaged_config.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "launcher/config/resources.h"
#include "launcher/platform/files.h"
#include "launcher/platform/paths.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/strings.h"

namespace palvorn::config {
namespace {

// An unset variable reads as "", so callers treat unset and empty alike.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

using Json = nlohmann::ordered_json;

// A member that must hold text; "" when it is missing or holds another value.
std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Keeps three forms apart: a missing key gives present false; a non-array gives present true with
// is_list false and no items; an array gives one item per element, in order, each made by `read`.
template <typename T, typename Read>
ConfigList<T> list_member(const Json& object, const char* key, Read read) {
  ConfigList<T> list;
  auto it = object.find(key);
  if (it == object.end()) return list;
  list.present = true;
  list.is_list = it->is_array();
  if (list.is_list) {
    for (const Json& element : *it) list.items.push_back(read(element));
  }
  return list;
}

// A member of a key entry: "" when missing, absent when it holds no text.
std::optional<std::string> entry_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-object element keeps is_object false and both fields at their "" defaults;
// trusted_update_keys refuses it by is_object alone.
ManifestKeyEntry manifest_key_entry(const Json& element) {
  ManifestKeyEntry entry;
  entry.is_object = element.is_object();
  if (entry.is_object) {
    entry.key_id = entry_text(element, "keyId");
    entry.public_key = entry_text(element, "publicKey");
  }
  return entry;
}

// The home directory, or the working directory when the system names none.
std::filesystem::path home_or_working_directory() {
  return platform::home_directory().value_or(std::filesystem::path("."));
}

}  // namespace

PackagedConfig parse_packaged_config(std::string_view text) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  // The parser would skip a second mark by itself; it is no JSON, so the file counts as none.
  if (text.substr(0, BOM.size()) == BOM || !util::is_utf8(text)) return {};
  // Checked before parsing because the parser, and dump() of bundleSha256, recurse once per
  // nesting level; the test's 200000 brackets would otherwise exhaust the stack.
  if (!util::json_depth_within(text)) return {};
  // With exceptions off, malformed or trailing text yields a discarded value, which is no object
  // and so gives the empty record.
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_object()) return {};
  PackagedConfig config;
  config.mode = text_member(value, "mode");
  config.api_url = text_member(value, "apiUrl");
  config.update_manifest_url = text_member(value, "updateManifestUrl");
  config.update_manifest_origin = text_member(value, "updateManifestOrigin");
  config.update_artifact_origins = list_member<std::optional<std::string>>(
      value, "updateArtifactOrigins", [](const Json& element) -> std::optional<std::string> {
        if (!element.is_string()) return std::nullopt;
        return element.get<std::string>();
      });
  config.update_manifest_keys =
      list_member<ManifestKeyEntry>(value, "updateManifestKeys", manifest_key_entry);
  auto hash = value.find("bundleSha256");
  // Missing and null leave the field ""; a number such as 5 becomes "5" through dump().
  if (hash != value.end() && !hash->is_null()) {
    config.bundle_sha256 = hash->is_string() ? hash->get<std::string>() : hash->dump();
  }
  config.version = text_member(value, "version");
  return config;
}

PackagedConfig load_packaged_config_from(const std::filesystem::path& file) {
  try {
    const std::optional<std::string> text = platform::read_file_if_readable(file);
    // A path that read_file_if_readable declines, such as a directory, gives the empty record just
    // like a parse failure.
    if (!text) return {};
    return parse_packaged_config(*text);
  } catch (...) {
    // Unreadable in any way counts as no configuration.
    return {};
  }
}

PackagedConfig load_packaged_config() {
  return load_packaged_config_from(resource_path(PACKAGED_CONFIG));
}

std::string version_of(const PackagedConfig& config) {
  return config.version.empty() ? "0.0.0" : config.version;
}

std::filesystem::path default_chrome_profile_directory(platform::Os os) {
  // macOS returns before the environment is read, so LOCALAPPDATA and APPDATA never affect it.
  if (os == platform::Os::MACOS) {
    return home_or_working_directory() / "Library" / "Application Support" / "Palvorn" /
           "chrome-profile";
  }
  // Consulted on every other system, Linux included: LOCALAPPDATA wins over APPDATA, and a set but
  // empty value falls through as if unset.
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (std::string base = env_text(name); !base.empty()) {
      return std::filesystem::path(base) / "Palvorn" / "chrome-profile";
    }
  }
  if (os == platform::Os::LINUX) {
    return home_or_working_directory() / ".local" / "share" / "palvorn" / "chrome-profile";
  }
  return home_or_working_directory() / ".palvorn" / "chrome-profile";
}

}  // namespace palvorn::config
