/*
 * Sets up a signed update origin. The constructor makes a fresh Ed25519 release key and a loopback
 * test server, over HTTPS with a new test CA's leaf certificate when asked. The trust config names
 * this server's manifest URL and origin and lists the key's public half under key_id_. Envelopes
 * are signed with the same key, and serve routes both files on the server. Free helpers build
 * manifest texts and a fixed test instant.
 */
#include "tests/support/signed_origin.h"

#include <chrono>
#include <fstream>

#include "launcher/config/http_settings.h"
#include "launcher/platform/os.h"
#include "launcher/update/release.h"
#include "tests/support/config_json.h"

namespace palvorn::test_support {

SignedOrigin::SignedOrigin(Transport transport) : key_(util::Ed25519PrivateKey::generate()) {
  if (transport == Transport::HTTPS) {
    ca_ = std::make_unique<TestCa>();
    server_ = std::make_unique<HttpTestServer>(
        TlsFiles{ca_->leaf().cert_path.string(), ca_->leaf().key_path.string()});
  } else {
    server_ = std::make_unique<HttpTestServer>();
  }
}

net::HttpSettings SignedOrigin::http_settings() const {
  net::HttpSettings settings = config::http_settings("0.0.0");
  // Only an HTTPS origin has a CA; over HTTP the base settings are returned unchanged.
  if (ca_) settings.ca_bundle = ca_->ca_cert_path();
  return settings;
}

nlohmann::ordered_json SignedOrigin::trust_config_json() const {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["updateManifestUrl"] = manifest_url();
  config["updateManifestOrigin"] = origin();
  config["updateManifestKeys"] =
      update::Json::array({update::trusted_key_entry(key_id_, key_.public_key())});
  return config;
}

config::PackagedConfig SignedOrigin::trust_config() const {
  return packaged_config_from(trust_config_json());
}

std::string SignedOrigin::envelope_for(const std::string& manifest) const {
  return envelope_for(manifest, key_id_);
}

std::string SignedOrigin::envelope_for(const std::string& manifest,
                                       const std::string& key_id) const {
  // Signs with this origin's key whatever key_id is given, so an envelope can name an id other
  // than the trusted one.
  return update::envelope_text(update::make_signature_envelope(manifest, key_id, key_));
}

void SignedOrigin::serve(const std::string& manifest, const std::string& envelope) {
  // Both routes answer 200 with the bytes exactly as given, so malformed or mismatched pairs can
  // be served too.
  server_->route("/latest.json", TestResponse::json(200, manifest));
  server_->route("/latest.json.sig", TestResponse::json(200, envelope));
}

void SignedOrigin::serve_signed(const std::string& manifest) {
  serve(manifest, envelope_for(manifest));
}

update::Json linux_manifest(const std::string& version, const std::string& generated_at,
                            const std::string& expires_at, const std::string& url,
                            const std::string& sha256, long long size) {
  update::Json manifest = update::Json::object();
  manifest["version"] = version;
  manifest["generatedAt"] = generated_at;
  manifest["expiresAt"] = expires_at;
  manifest["linuxInstaller"] = {{"url", url}, {"sha256", sha256}, {"size", size}};
  // The copy under the running system's key lets the check find an installer there; on Linux the
  // linuxInstaller entry already serves.
  if (platform::current_os() == platform::Os::WINDOWS) {
    manifest["windowsInstaller"] = manifest["linuxInstaller"];
  } else if (platform::current_os() == platform::Os::MACOS) {
    manifest["macosInstaller"] = manifest["linuxInstaller"];
  }
  return manifest;
}

std::string current_release_manifest(const std::filesystem::path& dir, const std::string& version) {
  std::filesystem::create_directories(dir / "artifact");
  // A small file of fixed content, so the release manifest has an artifact to describe.
  std::ofstream(dir / "artifact/palvorn-linux", std::ios::binary) << "installer";
  update::ManifestInputs inputs;
  inputs.version = version;
  // Floored to whole seconds before it goes into the manifest inputs.
  inputs.generated_at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  inputs.artifacts = {{"linux", dir / "artifact/palvorn-linux", "/palvorn-linux"}};
  return update::manifest_text(update::make_release_manifest(inputs));
}

update::Instant test_now() {
  using namespace std::chrono;
  // Built from a calendar date plus 12 hours, so it never depends on the clock.
  return update::Instant(sys_days(year(2026) / 3 / 1) + hours(12));
}

}  // namespace palvorn::test_support
