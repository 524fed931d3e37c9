// The update-trust rules: the canonical origin of a URL, the approved update origins and the
// trusted Ed25519 keys of the update manifest. The trust configuration is the packaged
// configuration, of which only the four update keys are read (the manifest URL, the manifest
// origin, the artifact origins and the manifest keys). Every operation keeps no state and fails
// with Error carrying the exact message of the first violation.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "launcher/config/packaged_config.h"
#include "launcher/platform/errors.h"
#include "launcher/util/ed25519.h"

namespace palvorn::config {

// "https" or loopback-"http" scheme, "://", the lower-case host (an IPv6 literal in brackets)
// and ":port" when a port is written that is neither 0 nor the scheme's default. Fails with
// "{label} must be HTTPS or loopback HTTP without credentials." or "{label} has an invalid port."
std::string update_origin(std::string_view url, std::string_view label);

// Passes when `url` (under `label`) lies on `approved_origin` (under "Approved update origin").
// Fails with those of update_origin, or "{label} is not on the approved update origin."
void require_approved_https_url(std::string_view url, std::string_view approved_origin,
                                std::string_view label);

// A violation of the trust rules, with the configuration member that holds it
// ("updateManifestOrigin", "updateManifestUrl", "updateArtifactOrigins", "updateManifestKeys"),
// so that a release tool can name it. what() is the launcher's exact message.
class TrustConfigError : public Error {
 public:
  TrustConfigError(const std::string& message, std::string field)
      : Error(message), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// Checks the approved origin, the manifest URL, the artifact origins and the keys, in order.
// Fails with TrustConfigError.
void validate_update_trust_config(const PackagedConfig& config);

// The manifest origin and every artifact origin, each canonical.
std::set<std::string> approved_update_origins(const PackagedConfig& config);

// Key id to key, for every entry of "updateManifestKeys".
std::map<std::string, util::Ed25519PublicKey> trusted_update_keys(const PackagedConfig& config);

// A PEM-armoured or strict-Base64 DER SubjectPublicKeyInfo holding an Ed25519 key; white space
// at both ends is ignored.
util::Ed25519PublicKey load_update_public_key(std::string_view text);

// True when `id` is 1 to 64 characters, each a Unicode letter or number, ".", "_" or "-".
bool is_valid_key_id(std::string_view id);

}  // namespace palvorn::config
