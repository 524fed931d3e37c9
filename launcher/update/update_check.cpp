/*
 * Turns an update manifest into an UpdateStatus record. check_for_update fixes a steady-clock
 * deadline and fetches the manifest, signed when a non-empty trust configuration is given and
 * plain otherwise. It passes the object to evaluate_update_manifest, which runs evaluate_manifest
 * on a working copy, so a failure yields only the four base members and the error.
 * evaluate_manifest parses both versions and picks the installer for the running OS. Only for a
 * supported platform does it apply the roll-back rule, plus the expiry and origin rules in signed
 * runs.
 */
#include "launcher/update/update_check.h"

#include <exception>

#include "launcher/config/update_trust.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/util/url.h"

namespace palvorn::update {

namespace {

// A missing key and a value of another type both give "". resolve_download_url treats that as no
// URL, and the timestamp parser refuses it.
std::string string_or_empty(const Json& object, const char* key) {
  if (!object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// The manifest's `version` as text; a value of another type is named as JSON, so that it is
// refused as an invalid version rather than read as a number.
std::string version_text(const Json& manifest) {
  if (!manifest.contains("version")) return "";
  const Json& value = manifest["version"];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// An empty trust configuration counts as none.
std::optional<config::PackagedConfig> effective_trust(
    const std::optional<config::PackagedConfig>& given) {
  if (given && *given == config::PackagedConfig{}) return std::nullopt;
  return given;
}

Json fetch_manifest(const std::string& manifest_url, const net::HttpSettings& http,
                    const std::optional<config::PackagedConfig>& trust,
                    std::chrono::steady_clock::time_point deadline) {
  Json manifest =
      trust ? request_signed_manifest(manifest_url, *trust, http, deadline)
            : net::request_json(manifest_url, http,
                                net::JsonRequestLimits{MAX_UPDATE_MANIFEST_BYTES, deadline});
  if (!manifest.is_object()) throw Error("Update manifest is not a JSON object.");
  return manifest;
}

ManifestValue value_or_null(const Json& object, const char* key) {
  return manifest_value(object.contains(key) ? object[key] : Json(nullptr));
}

// Steps after the manifest has been read: the full result or the unsupported platform.
void evaluate_manifest(UpdateStatus& status, const Json& manifest, const std::string& manifest_url,
                       const std::string& current_version,
                       const std::optional<config::PackagedConfig>& trust, Instant now) {
  std::string latest = version_text(manifest);
  if (manifest.contains("version") && !manifest["version"].is_string()) {
    throw Error("Invalid PalVorn version: " + latest);
  }
  // Both versions are parsed before the installer is chosen. An invalid latest or running version
  // therefore fails the check even on an unsupported platform, and an empty text is reported as
  // "empty".
  Version latest_version = parse_version(latest);
  Version running_version = parse_version(current_version);
  std::optional<Json> installer = select_platform_installer(manifest);
  // An empty installer object counts as none. Returning here skips the expiry, roll-back and
  // origin rules, so an expired manifest or an older version is still accepted as unsupported,
  // with outdated left false.
  if (!installer || installer->empty()) {
    status.checked = true;
    status.latest_version = latest;
    status.unsupported_platform = true;
    return;
  }
  if (trust) validate_manifest_expiry(manifest, now);
  // Only a strictly lower value is a roll-back, so 1.2 against 1.2.0 passes with outdated false.
  // The message quotes the raw texts, e.g. "from 1.2.0-beta to 01.1-old".
  if (latest_version < running_version) {
    throw Error("Signed update manifest attempts to roll back PalVorn from " + current_version +
                " to " + latest + ".");
  }
  std::string download_url = resolve_download_url(*installer, manifest_url);
  std::string approved_origin;
  if (trust) {
    approved_origin = config::update_origin(download_url, "Update download URL");
    if (!config::approved_update_origins(*trust).contains(approved_origin)) {
      throw Error("Update download URL is not on an approved update origin.");
    }
  }
  status.checked = true;
  status.outdated = latest_version > running_version;
  status.latest_version = latest;
  if (manifest.contains("generatedAt") && manifest["generatedAt"].is_string()) {
    status.released_at = manifest["generatedAt"].get<std::string>();
  }
  status.download_url = download_url;
  status.sha256 = value_or_null(*installer, "sha256");
  status.size = value_or_null(*installer, "size");
  if (trust) status.approved_origin = approved_origin;
}

}  // namespace

// json always keeps the value's text, so the page gets it unchanged. text and count are set only
// for matching types: 42 gives count 42, -1 and 4.2 give none, and "abc" gives text only.
ManifestValue manifest_value(const Json& value) {
  ManifestValue result;
  result.json = value.dump();
  if (value.is_string()) result.text = value.get<std::string>();
  if (value.is_number_unsigned()) {
    result.count = value.get<unsigned long long>();
  } else if (value.is_number_integer() && value.get<long long>() >= 0) {
    result.count = static_cast<unsigned long long>(value.get<long long>());
  }
  return result;
}

// Json is ordered_json, so members appear in insertion order. Optional members appear only when
// set, which is how the three record kinds differ. sha256 and size are parsed back from their
// stored text, reproducing the manifest's own value.
Json to_json(const UpdateStatus& status) {
  Json json = Json::object();
  json["checked"] = status.checked;
  json["outdated"] = status.outdated;
  json["currentVersion"] = status.current_version;
  json["manifestUrl"] = status.manifest_url;
  if (status.latest_version) json["latestVersion"] = *status.latest_version;
  if (status.unsupported_platform) json["unsupportedPlatform"] = true;
  if (status.released_at) json["releasedAt"] = *status.released_at;
  if (status.download_url) json["downloadUrl"] = *status.download_url;
  if (status.sha256) json["sha256"] = Json::parse(status.sha256->json);
  if (status.size) json["size"] = Json::parse(status.size->json);
  if (status.approved_origin) json["approvedOrigin"] = *status.approved_origin;
  if (status.error) json["error"] = *status.error;
  return json;
}

Instant current_instant() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
                              const net::HttpSettings& http,
                              const std::optional<config::PackagedConfig>& trust_config) {
  return check_for_update(manifest_url, current_version, http, trust_config, current_instant());
}

UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
                              const net::HttpSettings& http,
                              const std::optional<config::PackagedConfig>& trust_config,
                              Instant now, std::chrono::duration<double> deadline) {
  // The relative deadline becomes one fixed steady-clock point at entry. Every request of the
  // check shares that single budget, and wall-clock changes cannot stretch it.
  const auto ends_by = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
  UpdateStatus status;
  status.current_version = current_version;
  status.manifest_url = manifest_url;
  if (manifest_url.empty()) return status;
  try {
    std::optional<config::PackagedConfig> trust = effective_trust(trust_config);
    Json manifest = fetch_manifest(manifest_url, http, trust, ends_by);
    return evaluate_update_manifest(manifest, manifest_url, current_version, trust, now);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& failure) {
    status.error = failure.what();
    return status;
  } catch (...) {
    status.error = "Update check failed.";
    return status;
  }
}

UpdateStatus evaluate_update_manifest(const Json& manifest, const std::string& manifest_url,
                                      const std::string& current_version,
                                      const std::optional<config::PackagedConfig>& trust_config,
                                      Instant now) {
  UpdateStatus status;
  status.current_version = current_version;
  status.manifest_url = manifest_url;
  // result is a working copy. On failure the untouched status is returned instead, so an error
  // record never holds result members.
  UpdateStatus result = status;
  try {
    if (!manifest.is_object()) throw Error("Update manifest is not a JSON object.");
    evaluate_manifest(result, manifest, manifest_url, current_version,
                      effective_trust(trust_config), now);
    return result;
  } catch (const std::exception& failure) {
    status.error = failure.what();
    return status;
  }
}

std::optional<Json> select_platform_installer(const Json& manifest) {
  return select_platform_installer(manifest, platform::current_os());
}

// Each OS reads only its own key, and Os::OTHER or a non-object manifest gets nothing. An object
// at that key wins even when empty. Only Windows falls back to "installer", and only when
// windowsInstaller is missing or not an object.
std::optional<Json> select_platform_installer(const Json& manifest, platform::Os os) {
  const char* key = os == platform::Os::WINDOWS ? "windowsInstaller"
                    : os == platform::Os::MACOS ? "macosInstaller"
                    : os == platform::Os::LINUX ? "linuxInstaller"
                                                : nullptr;
  if (key == nullptr || !manifest.is_object()) return std::nullopt;
  if (manifest.contains(key) && manifest[key].is_object()) return manifest[key];
  if (os == platform::Os::WINDOWS && manifest.contains("installer") &&
      manifest["installer"].is_object()) {
    return manifest["installer"];
  }
  return std::nullopt;
}

void validate_manifest_expiry(const Json& manifest) {
  validate_manifest_expiry(manifest, current_instant());
}

// The checks run in order and the first failure decides. An expiresAt exactly at now already
// counts as expired. A generatedAt 5 minutes ahead passes and 6 minutes ahead fails, with the
// validity-window message. expiresAt may lie at most 35 days after generatedAt, not after now.
void validate_manifest_expiry(const Json& manifest, Instant now) {
  std::optional<Timestamp> generated =
      parse_manifest_timestamp(string_or_empty(manifest, "generatedAt"));
  std::optional<Timestamp> expires =
      parse_manifest_timestamp(string_or_empty(manifest, "expiresAt"));
  if (!generated || !expires) throw Error("Signed update manifest has an invalid expiry.");
  if (!generated->has_offset || !expires->has_offset) {
    throw Error("Signed update manifest timestamps must include a timezone.");
  }
  if (expires->instant <= now) throw Error("Signed update manifest has expired.");
  if (generated->instant > now + MAX_MANIFEST_CLOCK_SKEW ||
      expires->instant > generated->instant + MAX_MANIFEST_VALIDITY) {
    throw Error("Signed update manifest exceeds the maximum 35-day validity window.");
  }
}

std::string resolve_download_url(const Json& installer, const std::string& manifest_url) {
  std::string url = string_or_empty(installer, "url");
  if (url.empty()) url = string_or_empty(installer, "latestUrl");
  if (url.empty() || url[0] != '/') return url;
  util::UrlParts parts = util::split_url(manifest_url);
  std::string scheme = manifest_url.substr(0, manifest_url.find(':'));
  return scheme + "://" + parts.authority() + url;
}

bool is_outdated_client_grace_expired(const UpdateStatus& update_status) {
  return is_outdated_client_grace_expired(update_status, current_instant());
}

// A missing, unparsable or zone-less release time gives false rather than an error. Otherwise the
// limit is inclusive: released exactly 8 hours (28800 s) before now gives true, one second later
// false.
bool is_outdated_client_grace_expired(const UpdateStatus& update_status, Instant now) {
  if (!update_status.outdated || !update_status.released_at) return false;
  std::optional<Timestamp> released = parse_manifest_timestamp(*update_status.released_at);
  if (!released || !released->has_offset) return false;
  return now >= released->instant + std::chrono::seconds(OUTDATED_CLIENT_GRACE_SECONDS);
}

}  // namespace palvorn::update
