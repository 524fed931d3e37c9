// A signed update origin for tests: a loopback HTTP (or HTTPS, with a test CA) server that
// serves an update manifest and its signature envelope, a release key made at test time, and
// the trust configuration that trusts both. Manifests and envelopes are made with the release
// library, so the tests exercise the same code that real releases use.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"
#include "launcher/update/update_check.h"
#include "launcher/util/ed25519.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_ca.h"

namespace palvorn::test_support {

class SignedOrigin {
 public:
  enum class Transport { HTTP, HTTPS };
  explicit SignedOrigin(Transport transport = Transport::HTTP);

  HttpTestServer& server() { return *server_; }
  const std::string& key_id() const { return key_id_; }
  const util::Ed25519PrivateKey& key() const { return key_; }
  std::string origin() const { return server_->origin(); }
  std::string manifest_url() const { return server_->url("/latest.json"); }
  // The launcher's HTTP settings, trusting this origin's test CA over HTTPS.
  net::HttpSettings http_settings() const;

  // updateManifestUrl, updateManifestOrigin and updateManifestKeys for this origin, as the
  // packaged configuration file would hold them and as the launcher reads them.
  nlohmann::ordered_json trust_config_json() const;
  config::PackagedConfig trust_config() const;

  // The envelope text of `manifest` under this origin's key (or another id).
  std::string envelope_for(const std::string& manifest) const;
  std::string envelope_for(const std::string& manifest, const std::string& key_id) const;

  // Serves these exact bytes at /latest.json and /latest.json.sig.
  void serve(const std::string& manifest, const std::string& envelope);
  // Serves `manifest` with its correct envelope.
  void serve_signed(const std::string& manifest);

 private:
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<HttpTestServer> server_;
  std::string key_id_ = "release-2026.1";
  util::Ed25519PrivateKey key_;
};

// A manifest text with a Linux installer, and the same installer under the key of the system the
// tests run on (windowsInstaller on Windows), so that the check finds it there too: version,
// time stamps as given, download URL, size and hash. Time stamps are written verbatim.
update::Json linux_manifest(const std::string& version, const std::string& generated_at,
                            const std::string& expires_at, const std::string& url,
                            const std::string& sha256 = std::string(64, 'a'), long long size = 1);

// A release manifest of `version` made now, with a Linux installer (a small file written under
// `dir`): what the update origin of a launcher of that version serves while it is current.
std::string current_release_manifest(const std::filesystem::path& dir, const std::string& version);

// The fixed "now" of the signed tests: 2026-03-01T12:00:00Z.
update::Instant test_now();

}  // namespace palvorn::test_support
