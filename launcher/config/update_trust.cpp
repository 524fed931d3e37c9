#include "launcher/config/update_trust.h"

#include <utf8proc.h>

#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "launcher/util/strings.h"
#include "launcher/util/url.h"

namespace palvorn::config {
namespace {

constexpr char APPROVED_ORIGIN_LABEL[] = "Approved update origin";
constexpr char ARTIFACT_ORIGIN_LABEL[] = "Approved artifact origin";
constexpr char MANIFEST_URL_LABEL[] = "Update manifest URL";

[[noreturn]] void fail(std::string_view label, std::string_view text) {
  throw Error(std::string(label) + std::string(text));
}

// Runs one check of the trust configuration; its failure names the member it checked.
template <typename Check>
void in_field(const char* field, Check check) {
  // Only Error is rewrapped, keeping its message and adding the field name; other exceptions pass
  // through unchanged.
  try {
    check();
  } catch (const Error& error) {
    throw TrustConfigError(error.what(), field);
  }
}

// The host arrives lowercased from update_origin, so "LOCALHOST" counts; this only admits plain
// http, for the three loopback names.
bool is_loopback_http(const std::string& scheme, const std::string& host) {
  return scheme == "http" && (host == "localhost" || host == "::1" || host == "127.0.0.1");
}

// The decimal port, or -1 when the text is not 1 to 5 ASCII digits up to 65535 (leading zeros
// allowed, so "0443" is 443).
long parse_port(const std::string& text) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > 65535) return -1;
  }
  return value;
}

bool is_key_id_code_point(utf8proc_int32_t cp) {
  return cp == '.' || cp == '_' || cp == '-' || util::is_letter_or_number(cp);
}

std::string key_id_of(const ManifestKeyEntry& entry) {
  if (!entry.key_id) throw Error("Packaged installer has an invalid update manifest key ID.");
  return *entry.key_id;
}

std::string public_key_of(const ManifestKeyEntry& entry) {
  if (!entry.public_key) {
    throw Error("Packaged installer has an invalid update manifest public key.");
  }
  return *entry.public_key;
}

void check_artifact_origin(const std::optional<std::string>& element) {
  constexpr char INVALID[] = "Packaged installer has an invalid approved artifact origin.";
  if (!element) throw Error(INVALID);
  const std::string& text = *element;
  if (text.rfind("https://", 0) != 0) throw Error(INVALID);
  if (update_origin(text, ARTIFACT_ORIGIN_LABEL) != text) throw Error(INVALID);
}

}  // namespace

std::string update_origin(std::string_view url, std::string_view label) {
  util::UrlParts parts = util::split_url(url);
  std::string host = parts.host_lower();
  bool loopback = is_loopback_http(parts.scheme, host);
  bool credentials = !parts.username.empty() || !parts.password.empty();
  if ((parts.scheme != "https" && !loopback) || host.empty() || credentials) {
    fail(label, " must be HTTPS or loopback HTTP without credentials.");
  }
  // Port 0 stands for no port, so a missing or empty port and the scheme's default port all leave
  // the origin without one.
  long port = 0;
  if (parts.has_port && !parts.port.empty()) {
    port = parse_port(parts.port);
    if (port < 0) fail(label, " has an invalid port.");
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = parts.scheme + "://" + host;
  long default_port = parts.scheme == "https" ? 443 : 80;
  if (port != 0 && port != default_port) origin += ":" + std::to_string(port);
  return origin;
}

void require_approved_https_url(std::string_view url, std::string_view approved_origin,
                                std::string_view label) {
  std::string origin = update_origin(url, label);
  // Both sides are normalized, so the URL may carry a path or an explicit default port as long as
  // scheme, host and port agree.
  if (origin != update_origin(approved_origin, APPROVED_ORIGIN_LABEL)) {
    fail(label, " is not on the approved update origin.");
  }
}

void validate_update_trust_config(const PackagedConfig& config) {
  const std::string& approved = config.update_manifest_origin;
  // The approved origin must already be in normalized form, for example without a path or trailing
  // slash.
  in_field("updateManifestOrigin", [&] {
    if (update_origin(approved, APPROVED_ORIGIN_LABEL) != approved) {
      throw Error("Packaged installer has an invalid approved update origin.");
    }
  });
  in_field("updateManifestUrl", [&] {
    require_approved_https_url(config.update_manifest_url, approved, MANIFEST_URL_LABEL);
  });
  in_field("updateArtifactOrigins", [&] { approved_update_origins(config); });
  in_field("updateManifestKeys", [&] { trusted_update_keys(config); });
}

std::set<std::string> approved_update_origins(const PackagedConfig& config) {
  std::set<std::string> origins;
  origins.insert(update_origin(config.update_manifest_origin, APPROVED_ORIGIN_LABEL));
  const auto& artifacts = config.update_artifact_origins;
  if (!artifacts.present) return origins;
  // A missing list leaves only the manifest origin; a present non-list is refused rather than
  // ignored. Duplicates collapse in the set.
  if (!artifacts.is_list) throw Error("Packaged installer has invalid approved artifact origins.");
  for (const auto& element : artifacts.items) {
    check_artifact_origin(element);
    origins.insert(*element);
  }
  return origins;
}

std::map<std::string, util::Ed25519PublicKey> trusted_update_keys(const PackagedConfig& config) {
  const auto& entries = config.update_manifest_keys;
  if (!entries.is_list || entries.items.empty()) {
    throw Error("Packaged installer has no trusted update manifest keys.");
  }
  std::map<std::string, util::Ed25519PublicKey> keys;
  for (const auto& entry : entries.items) {
    if (!entry.is_object) throw Error("Packaged installer has an invalid update manifest key.");
    std::string id = key_id_of(entry);
    // A missing keyId reads as "" and fails here, since is_valid_key_id rejects empty IDs; a
    // repeated ID is refused instead of replacing the first.
    if (!is_valid_key_id(id) || keys.count(id) != 0) {
      throw Error("Packaged installer has an invalid update manifest key ID.");
    }
    keys.emplace(id, load_update_public_key(public_key_of(entry)));
  }
  return keys;
}

util::Ed25519PublicKey load_update_public_key(std::string_view text) {
  if (!util::ed25519_supported()) {
    throw Error("Packaged installer is missing Ed25519 verification support.");
  }
  text = util::trim(text);
  util::KeyLoadError why = util::KeyLoadError::INVALID;
  std::optional<util::Ed25519PublicKey> key;
  // Text starting with a PEM header goes to from_pem; anything else must be base64 DER, and
  // undecodable base64 leaves why at INVALID.
  if (text.rfind("-----BEGIN", 0) == 0) {
    key = util::Ed25519PublicKey::from_pem(text, &why);
  } else if (auto der = util::base64_decode(text)) {
    key = util::Ed25519PublicKey::from_der(*der, &why);
  }
  if (key) return *key;
  if (why == util::KeyLoadError::NOT_ED25519) {
    throw Error("Packaged installer update manifest key is not Ed25519.");
  }
  throw Error("Packaged installer has an invalid update manifest public key.");
}

bool is_valid_key_id(std::string_view id) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(id.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(id.size());
  std::size_t count = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A count of zero or less from utf8proc_iterate means malformed UTF-8; the limit counts code
    // points, not bytes.
    if (n <= 0 || !is_key_id_code_point(cp) || ++count > 64) return false;
    p += n;
    left -= n;
  }
  return count > 0;
}

}  // namespace palvorn::config
