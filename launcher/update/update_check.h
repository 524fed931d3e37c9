// The update check: compares the launcher's version with the signed (or, unpackaged, plain)
// update manifest and produces the UpdateStatus record. Never fails: a failed check yields a
// record that carries its error. Holds no state; every function is safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"
#include "launcher/platform/os.h"
#include "launcher/update/timestamp.h"
#include "launcher/update/version.h"

namespace palvorn::update {

using Json = nlohmann::ordered_json;

// A value of the manifest's installer that the page receives exactly as the manifest gave it
// (any JSON value), with the readings the launcher itself makes of it.
struct ManifestValue {
  std::string json = "null";                  // the value in compact JSON text
  std::optional<std::string> text{};          // the value, when it is a JSON string
  std::optional<unsigned long long> count{};  // the value, when it is an integer of 0 or more

  bool operator==(const ManifestValue&) const = default;
};
ManifestValue manifest_value(const Json& value);

// What an update check found. Which members a record holds tells its kind: a failed check
// holds the first four and `error`; an unsupported platform the first four, `latest_version`
// and `unsupported_platform`; a full result the first four, `latest_version`, `released_at`
// when the manifest had one, `download_url`, `sha256`, `size` and, when signed,
// `approved_origin`.
struct UpdateStatus {
  bool checked = false;   // a manifest was accepted
  bool outdated = false;  // a full result found a later version
  std::string current_version{};
  std::string manifest_url{};
  std::optional<std::string> latest_version{};
  bool unsupported_platform = false;
  std::optional<std::string> released_at{};
  std::optional<std::string> download_url{};
  std::optional<ManifestValue> sha256{};
  std::optional<ManifestValue> size{};
  std::optional<std::string> approved_origin{};
  std::optional<std::string> error{};

  bool operator==(const UpdateStatus&) const = default;
};

// The record as the page receives it: "checked", "outdated", "currentVersion", "manifestUrl",
// then each member the record holds, in the order above.
Json to_json(const UpdateStatus& status);

// An outdated packaged build closes an idle game this long after the new version came out.
inline constexpr long long OUTDATED_CLIENT_GRACE_SECONDS = 28800;
// How far ahead of the local clock a manifest may have been generated, and how long it may be
// valid at most.
inline constexpr std::chrono::seconds MAX_MANIFEST_CLOCK_SKEW{300};
inline constexpr std::chrono::seconds MAX_MANIFEST_VALIDITY{35 * 24 * 3600};

// The whole update check (the manifest and its signature) ends within this time, however
// slowly a server drips its answer: start-up never waits longer for it.
inline constexpr std::chrono::seconds UPDATE_CHECK_DEADLINE{30};

// The manifest requests go out with `http`. With a trust configuration (packaged runs) the
// manifest must be signed by one of its keys; without one it is read unsigned. In every run
// the manifest is read up to MAX_UPDATE_MANIFEST_BYTES and the check ends within
// UPDATE_CHECK_DEADLINE. Every failure becomes the status's `error`; only Interrupted passes
// through, so that Ctrl+C still ends the run.
UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
                              const net::HttpSettings& http,
                              const std::optional<config::PackagedConfig>& trust_config);
// The same with the current time (and the deadline) given, so that the expiry rules can be
// tested at their edges.
UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
                              const net::HttpSettings& http,
                              const std::optional<config::PackagedConfig>& trust_config,
                              Instant now,
                              std::chrono::duration<double> deadline = UPDATE_CHECK_DEADLINE);

// What check_for_update makes of a manifest that it has received and parsed, with
// `trust_config` as it would pass it on: the record, or the error it would put into one.
UpdateStatus evaluate_update_manifest(const Json& manifest, const std::string& manifest_url,
                                      const std::string& current_version,
                                      const std::optional<config::PackagedConfig>& trust_config,
                                      Instant now);

// The installer object for the running (or the given) platform; nothing when there is none.
std::optional<Json> select_platform_installer(const Json& manifest);
std::optional<Json> select_platform_installer(const Json& manifest, platform::Os os);

// Fails with "Signed update manifest has an invalid expiry.", "... timestamps must include a
// timezone.", "... has expired." or "... exceeds the maximum 35-day validity window.".
void validate_manifest_expiry(const Json& manifest);
void validate_manifest_expiry(const Json& manifest, Instant now);

// The installer's download URL (`url`, else `latestUrl`, else empty); one that begins with "/"
// gets the manifest URL's scheme and authority exactly as written there.
std::string resolve_download_url(const Json& installer, const std::string& manifest_url);

// True once an outdated status's `releasedAt` lies OUTDATED_CLIENT_GRACE_SECONDS or more in the
// past. Never fails.
bool is_outdated_client_grace_expired(const UpdateStatus& update_status);
bool is_outdated_client_grace_expired(const UpdateStatus& update_status, Instant now);

// The current wall-clock time.
Instant current_instant();

}  // namespace palvorn::update
