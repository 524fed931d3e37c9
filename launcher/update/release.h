// The release side of signed updates, used by the release tools and by tests: Ed25519 key pairs
// and their configuration entries, update manifests for built artifacts, and the signature
// envelopes that sign a manifest's exact bytes. Private keys are secrets: nothing here prints
// or logs one, and key files are created for their owner alone.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "launcher/update/update_check.h"
#include "launcher/util/ed25519.h"

namespace palvorn::update {

// {"keyId": id, "publicKey": Base64 of the DER SubjectPublicKeyInfo}: an entry of the packaged
// configuration's "updateManifestKeys". Fails with Error for a key id outside the key-id rules.
Json trusted_key_entry(const std::string& key_id, const util::Ed25519PublicKey& public_key);

// Writes the key as PEM PKCS#8 to a new owner-only file; refuses to replace an existing file.
void write_private_key_file(const std::filesystem::path& path, const util::Ed25519PrivateKey& key);

// Reads a PEM PKCS#8 Ed25519 private key. `source` names where it came from in the message
// ("Release signing key in {source} is not an Ed25519 private key."), never its content.
util::Ed25519PrivateKey parse_private_key(const std::string& text, const std::string& source);

// A built artifact as a manifest's installer entry.
struct ReleaseArtifact {
  std::string platform;  // "windows", "macos" or "linux"
  std::filesystem::path file;
  std::string url;  // absolute, or a path beginning with "/" on the manifest's origin
};

struct ManifestInputs {
  std::string version;
  std::chrono::sys_seconds generated_at;
  std::chrono::seconds valid_for{30 * 24 * 3600};
  std::vector<ReleaseArtifact> artifacts;
};

// {"version", "generatedAt", "expiresAt", "<platform>Installer": {"url", "sha256", "size"}},
// reading each artifact to measure and hash it. Fails with Error for an invalid version, a
// validity outside (0, 35 days], an unknown platform, a repeated platform or an unreadable file.
Json make_release_manifest(const ManifestInputs& inputs);

// The size and lower-case SHA-256 of a file, streamed. Fails with Error.
std::pair<unsigned long long, std::string> file_size_and_sha256(const std::filesystem::path& file);

// {"schemaVersion": 1, "algorithm": "Ed25519", "keyId": id, "signature": Base64}, signing
// `manifest_bytes` exactly as given.
Json make_signature_envelope(const std::string& manifest_bytes, const std::string& key_id,
                             const util::Ed25519PrivateKey& key);

// The manifest file's text as the tools write it: indented JSON and a final line break.
std::string manifest_text(const Json& manifest);
// The envelope file's text: one line and a final line break.
std::string envelope_text(const Json& envelope);

// Long options of the release tools: "--name value" or "--name=value" ("--help" takes no
// value). Every name must be in `known`; each collects its values in the order given. Fails
// with Error naming the bad item.
std::map<std::string, std::vector<std::string>> parse_tool_arguments(
    int argc, char** argv, const std::vector<std::string>& known);

}  // namespace palvorn::update
