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
#include "launcher/platform/os.h"
#include "launcher/update/timestamp.h"
#include "launcher/update/version.h"

namespace palvorn::update {

// The JSON object that an update check produces; the local server sends it unchanged.
using UpdateStatus = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// An outdated packaged build closes an idle game this long after the new version came out.
inline constexpr long long OUTDATED_CLIENT_GRACE_SECONDS = 28800;
// How far ahead of the local clock a manifest may have been generated, and how long it may be
// valid at most.
inline constexpr std::chrono::seconds MAX_MANIFEST_CLOCK_SKEW{300};
inline constexpr std::chrono::seconds MAX_MANIFEST_VALIDITY{35 * 24 * 3600};

// `trust_config` left out: in packaged runs the packaged configuration is the trust
// configuration; an empty object counts as none. Every failure becomes the status's `error`;
// only Interrupted passes through, so that Ctrl+C still ends the run.
UpdateStatus check_for_update(
    const std::string& manifest_url, const std::string& current_version,
    const std::optional<config::PackagedConfig>& trust_config = std::nullopt);
// The same with the current time given, so that the expiry rules can be tested at their edges.
UpdateStatus check_for_update(const std::string& manifest_url, const std::string& current_version,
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
