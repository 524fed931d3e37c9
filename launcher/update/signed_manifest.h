// Signed manifest retrieval: the update manifest and its signature envelope are fetched from
// the approved origin within fixed size bounds, and the manifest is accepted only with a valid
// Ed25519 signature by a trusted key over the exact bytes received. Nothing is cached or
// retried; calls share no state and may run on several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"
#include "launcher/util/ed25519.h"

namespace palvorn::update {

inline constexpr std::size_t MAX_UPDATE_MANIFEST_BYTES = 262144;
inline constexpr std::size_t MAX_UPDATE_SIGNATURE_BYTES = 4096;

// The manifest URL with ".sig" appended to its path (before a ";" parameter of the last
// segment), its fragment dropped and everything else kept as written.
std::string signature_url(const std::string& manifest_url);

// The body of a GET on `url`, at most `maximum_bytes` long. The URL and the final URL after
// redirects must lie on `approved_origin`; a Content-Length over the bound is refused before
// the body is read, and at most `maximum_bytes` + 1 bytes are ever read. `label` names the
// document in messages. The request asks for JSON and carries the settings' User-Agent; with a
// `deadline` it ends by then. A Content-Length that is no length fails with "{label} has an
// invalid Content-Length."; other HTTP-layer failures pass through unchanged.
std::string request_bounded_bytes(
    const std::string& url, std::size_t maximum_bytes, const std::string& approved_origin,
    const std::string& label, const net::HttpSettings& http,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The parsed JSON value (of any type) of the verified manifest. `trust_config` is validated
// in full on every call. Both fetches end by `deadline` when one is given.
nlohmann::ordered_json request_signed_manifest(
    const std::string& manifest_url, const config::PackagedConfig& trust_config,
    const net::HttpSettings& http,
    std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The checks of request_signed_manifest on the two documents it received: the envelope's
// format, a trusted key ID, the signature over the exact manifest bytes, then the manifest as
// strict JSON. `trusted_keys` are those of a validated trust configuration
// (config::trusted_update_keys), loaded by the caller: loading a key costs several times more
// than checking a signature, so a caller that checks many documents loads them once.
nlohmann::ordered_json verify_signed_manifest(
    const std::string& manifest, const std::string& envelope_bytes,
    const std::map<std::string, util::Ed25519PublicKey>& trusted_keys);

// Parses UTF-8 JSON strictly: a byte-order mark, malformed UTF-8 or anything but one JSON value
// gives nothing.
std::optional<nlohmann::ordered_json> parse_strict_json(std::string_view bytes);

}  // namespace palvorn::update
