// Placeholder bodies; the trust rules land next.
#include "launcher/config/update_trust.h"

#include "launcher/platform/errors.h"

namespace palvorn::config {

std::string update_origin(std::string_view url, std::string_view) { return std::string(url); }
void require_approved_https_url(std::string_view, std::string_view, std::string_view) {}
void validate_update_trust_config(const PackagedConfig&) {}
std::set<std::string> approved_update_origins(const PackagedConfig&) { return {}; }
std::map<std::string, net::Ed25519PublicKey> trusted_update_keys(const PackagedConfig&) {
  return {};
}
net::Ed25519PublicKey load_update_public_key(std::string_view) {
  throw Error("Packaged installer has an invalid update manifest public key.");
}
bool is_valid_key_id(std::string_view id) { return !id.empty(); }

}  // namespace palvorn::config
