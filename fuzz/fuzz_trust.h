// A packaged production configuration for the targets that need one, whose update key is made
// at run time (once per process) and never written anywhere: its signatures let a target reach
// what lies behind the signature check.
#pragma once

#include "launcher/config/packaged_config.h"
#include "launcher/util/ed25519.h"

namespace palvorn::fuzz {

inline constexpr char TRUST_KEY_ID[] = "fuzz-1";
inline constexpr char TRUST_ORIGIN[] = "https://updates.example.invalid";

inline const util::Ed25519PrivateKey& trust_signing_key() {
  static const util::Ed25519PrivateKey key = util::Ed25519PrivateKey::generate();
  return key;
}

inline const config::PackagedConfig& trust_config() {
  static const config::PackagedConfig config = [] {
    config::PackagedConfig c;
    c.mode = "production";
    c.version = "1.2.3";
    c.api_url = "https://example.invalid/functions/v1/palvorn-api";
    c.update_manifest_url = std::string(TRUST_ORIGIN) + "/latest.json";
    c.update_manifest_origin = TRUST_ORIGIN;
    c.update_artifact_origins = {.present = true,
                                 .is_list = true,
                                 .items = {std::string("https://downloads.example.invalid")}};
    c.update_manifest_keys = {
        .present = true,
        .is_list = true,
        .items = {{.key_id = TRUST_KEY_ID, .public_key = trust_signing_key().public_key().pem()}}};
    return c;
  }();
  return config;
}

}  // namespace palvorn::fuzz
