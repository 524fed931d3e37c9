/*
 * Builds what a release ships for signed updates: configuration entries for public keys,
 * owner-only private key files, manifests that measure and hash each built artifact, and signature
 * envelopes over a manifest's exact bytes. Every function reports failure by throwing Error with a
 * message meant for the release maker. parse_tool_arguments turns a release tool's command line
 * into named value lists for the callers to read.
 */
#include "launcher/update/release.h"

#include <fstream>
#include <set>

#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "launcher/util/json_writer.h"

namespace palvorn::update {

Json trusted_key_entry(const std::string& key_id, const util::Ed25519PublicKey& public_key) {
  // Uses the same key-id rule as the configuration side, so an entry made here can be accepted
  // there.
  if (!config::is_valid_key_id(key_id)) {
    throw Error("Key ID must be 1 to 64 letters, digits, \".\", \"_\" or \"-\".");
  }
  Json entry = Json::object();
  entry["keyId"] = key_id;
  // The DER bytes are Base64-encoded, which is the form the "publicKey" member holds.
  entry["publicKey"] = util::base64_encode(public_key.der());
  return entry;
}

void write_private_key_file(const std::filesystem::path& path, const util::Ed25519PrivateKey& key) {
  // Creating the file for the owner only and refusing an existing file are both left to
  // write_owner_only_file.
  write_owner_only_file(path, key.pem());
}

util::Ed25519PrivateKey parse_private_key(const std::string& text, const std::string& source) {
  // from_pem gives no value for anything that is not an Ed25519 private key, including a PEM
  // public key. The message names only `source`.
  std::optional<util::Ed25519PrivateKey> key = util::Ed25519PrivateKey::from_pem(text);
  if (!key) throw Error("Release signing key in " + source + " is not an Ed25519 private key.");
  return *key;
}

std::pair<unsigned long long, std::string> file_size_and_sha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Could not read " + file.string() + ".");
  util::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  unsigned long long size = 0;
  // A read that reaches end of file still sets gcount, so a partial last chunk is hashed before
  // the loop ends. For 1500000 bytes the reads are 1048576 and then 451424.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<unsigned long long>(n);
  }
  // End of file sets failbit, which is expected; only badbit marks a real read error.
  if (in.bad()) throw Error("Could not read " + file.string() + ".");
  return {size, digest.final_hex()};
}

Json make_release_manifest(const ManifestInputs& inputs) {
  // Called only for validation: an invalid version throws, and the result is discarded.
  parse_version(inputs.version);
  if (inputs.valid_for <= std::chrono::seconds(0) || inputs.valid_for > MAX_MANIFEST_VALIDITY) {
    throw Error("A manifest must be valid for more than 0 seconds and at most 35 days.");
  }
  Json manifest = Json::object();
  manifest["version"] = inputs.version;
  manifest["generatedAt"] = format_utc(inputs.generated_at);
  // expiresAt is generatedAt plus valid_for; with exactly 35 days it is the same time of day 35
  // days later.
  manifest["expiresAt"] = format_utc(inputs.generated_at + inputs.valid_for);
  static const std::set<std::string> platforms = {"windows", "macos", "linux"};
  // The checks run in order: platform, repeat, URL, then reading the file. A bad platform or URL
  // is therefore reported without reading the file.
  for (const ReleaseArtifact& artifact : inputs.artifacts) {
    if (!platforms.contains(artifact.platform)) {
      throw Error("Unknown platform \"" + artifact.platform + "\": use windows, macos or linux.");
    }
    std::string key = artifact.platform + "Installer";
    // An earlier artifact for the same platform has already added this key, so the manifest itself
    // detects the repeat.
    if (manifest.contains(key)) throw Error("Platform " + artifact.platform + " given twice.");
    if (artifact.url.empty()) throw Error("The " + artifact.platform + " artifact has no URL.");
    auto [size, sha256] = file_size_and_sha256(artifact.file);
    // Checked after hashing, so a missing file reports "Could not read" rather than "is empty".
    if (size == 0) throw Error(artifact.file.string() + " is empty.");
    Json installer = Json::object();
    installer["url"] = artifact.url;
    installer["sha256"] = sha256;
    installer["size"] = size;
    manifest[key] = installer;
  }
  return manifest;
}

Json make_signature_envelope(const std::string& manifest_bytes, const std::string& key_id,
                             const util::Ed25519PrivateKey& key) {
  if (!config::is_valid_key_id(key_id)) {
    throw Error("Key ID must be 1 to 64 letters, digits, \".\", \"_\" or \"-\".");
  }
  Json envelope = Json::object();
  envelope["schemaVersion"] = 1;
  envelope["algorithm"] = "Ed25519";
  envelope["keyId"] = key_id;
  // Signs `manifest_bytes` exactly as given, so the caller must sign the same text it writes. Even
  // a dropped final line break fails verification.
  envelope["signature"] = util::base64_encode(key.sign(manifest_bytes));
  return envelope;
}

// The final line break is part of the text, and so of any signature made over it.
std::string manifest_text(const Json& manifest) { return util::dump_indented(manifest) + "\n"; }

std::string envelope_text(const Json& envelope) { return util::dump_default(envelope) + "\n"; }

std::map<std::string, std::vector<std::string>> parse_tool_arguments(
    int argc, char** argv, const std::vector<std::string>& known) {
  std::map<std::string, std::vector<std::string>> options;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) {
    std::string item = argv[i];
    // rfind at position 0 checks only the prefix, so anything not starting with "--" is refused.
    if (item.rfind("--", 0) != 0) throw Error("Unexpected argument: " + item);
    std::string name = item.substr(2);
    std::string value;
    std::size_t equals = name.find('=');
    // The "=" form allows an empty value: "--output=" records "".
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    } else if (name != "help") {
      if (i + 1 >= argc) throw Error("Option --" + name + " needs a value.");
      // The space form takes the next argument whatever it is, even one starting with "--".
      value = argv[++i];
    }
    bool listed = false;
    // The name is checked only after its value is taken, so "--bogus x" reports the unknown option
    // rather than treating "x" as a stray argument.
    for (const std::string& k : known) listed = listed || k == name;
    if (!listed) throw Error("Unknown option: --" + name);
    // Repeats append in the order given: "--key-id a --key-id=b" gives {"a", "b"}.
    options[name].push_back(value);
  }
  return options;
}

}  // namespace palvorn::update
