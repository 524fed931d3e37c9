/*
 * Fetches an update manifest and its detached signature envelope over HTTPS from the approved
 * origin with size limits, then verifies the Ed25519 signature over the manifest's exact bytes
 * before parsing it. request_signed_manifest validates the trust configuration, fetches the
 * manifest, and then fetches the envelope from signature_url of the manifest URL. Both fetches go
 * through request_bounded_bytes with the same deadline. verify_signed_manifest parses the
 * envelope, picks the trusted key by its keyId, decodes the 64-byte signature and checks it. Only
 * then does it parse the manifest. parse_strict_json is used for both documents.
 */
#include "launcher/update/signed_manifest.h"

#include <map>
#include <memory>

#include "launcher/config/update_trust.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "launcher/util/decimal.h"
#include "launcher/util/ed25519.h"
#include "launcher/util/json_depth.h"
#include "launcher/util/strings.h"
#include "launcher/util/url.h"

namespace palvorn::update {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds MANIFEST_TIMEOUT = std::chrono::seconds(5);

std::string exceeds_message(const std::string& label, std::size_t maximum_bytes) {
  return label + " exceeds " + std::to_string(maximum_bytes) + " bytes.";
}

// A missing header is allowed; read_bounded still enforces the limit on the actual body.
void check_content_length(const net::HttpResponse& response, const std::string& label,
                          std::size_t maximum_bytes) {
  std::string header = response.header("Content-Length");
  if (header.empty()) return;
  const std::optional<std::uint64_t> length = util::parse_saturating_decimal(header);
  if (!length) throw Error(label + " has an invalid Content-Length.");
  if (*length > maximum_bytes) throw Error(exceeds_message(label, maximum_bytes));
}

// Asks for at most maximum_bytes + 1 bytes in total, so an oversized body is detected without
// reading all of it: with a limit of 10, reading stops once 11 bytes arrive and the caller rejects
// the body. An empty piece ends the body early.
std::string read_bounded(net::HttpResponse& response, std::size_t maximum_bytes) {
  std::string body;
  while (body.size() <= maximum_bytes) {
    std::string piece = response.read(maximum_bytes + 1 - body.size());
    if (piece.empty()) break;
    body += piece;
  }
  response.close();
  return body;
}

Json parse_envelope(const std::string& bytes) {
  std::optional<Json> envelope = parse_strict_json(bytes);
  if (!envelope) throw Error("Update manifest signature is not valid JSON.");
  const Json& e = *envelope;
  // Accepts only schema version 1 with the "Ed25519" algorithm; the type checks come before each
  // comparison.
  bool supported = e.is_object() && e.contains("schemaVersion") && e["schemaVersion"].is_number() &&
                   e["schemaVersion"] == 1 && e.contains("algorithm") &&
                   e["algorithm"].is_string() && e["algorithm"] == "Ed25519";
  if (!supported) throw Error("Update manifest signature has an unsupported format.");
  return e;
}

// The value under `key` as text: a string as it is, another value as JSON, empty when missing.
std::string text_of(const Json& object, const char* key) {
  // A non-string keyId such as 7 is looked up by its JSON text, "7".
  if (!object.is_object() || !object.contains(key)) return "";
  const Json& value = object[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string decode_signature(const Json& envelope) {
  std::optional<std::string> raw;
  // A missing signature goes through the same decode and length check as a present one; a
  // non-string leaves raw empty and is rejected.
  if (!envelope.contains("signature")) {
    raw = util::base64_decode("");
  } else if (envelope["signature"].is_string()) {
    raw = util::base64_decode(envelope["signature"].get<std::string>());
  }
  // Ed25519 signatures are exactly 64 bytes.
  if (!raw || raw->size() != 64) throw Error("Update manifest signature is invalid.");
  return *raw;
}

}  // namespace

std::string signature_url(const std::string& manifest_url) {
  std::string url = manifest_url.substr(0, manifest_url.find('#'));
  util::UrlParts parts = util::split_url(url);
  // The path begins after the authority (when there is one) and ends at the query.
  std::size_t query_at = parts.has_query ? url.find('?') : url.size();
  std::size_t path_start = query_at - parts.path.size();
  std::string path = parts.path;
  if (path.empty()) {
    path = "/.sig";
  } else {
    std::size_t last_segment = path.rfind('/');
    last_segment = last_segment == std::string::npos ? 0 : last_segment + 1;
    // The ';' is searched only within the last segment, so parameters on earlier segments are not
    // touched.
    std::size_t parameters = path.find(';', last_segment);
    path.insert(parameters == std::string::npos ? path.size() : parameters, ".sig");
  }
  return url.substr(0, path_start) + path + url.substr(query_at);
}

std::string request_bounded_bytes(const std::string& url, std::size_t maximum_bytes,
                                  const std::string& approved_origin, const std::string& label,
                                  const net::HttpSettings& http,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Checked before connecting and, against the response's final URL, again after any redirects.
  config::require_approved_https_url(url, approved_origin, label + " URL");
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.deadline = deadline;
  std::unique_ptr<net::HttpResponse> response;
  try {
    response = net::urlopen(request, MANIFEST_TIMEOUT, http);
  } catch (const net::InvalidContentLength&) {
    // The HTTP library refuses such a length before the headers are complete.
    throw Error(label + " has an invalid Content-Length.");
  }
  config::require_approved_https_url(response->url(), approved_origin, "Final " + label + " URL");
  check_content_length(*response, label, maximum_bytes);
  std::string body = read_bounded(*response, maximum_bytes);
  // read_bounded stops after one byte past the limit, so a longer size means the body was too
  // large.
  if (body.size() > maximum_bytes) throw Error(exceeds_message(label, maximum_bytes));
  return body;
}

Json request_signed_manifest(const std::string& manifest_url,
                             const config::PackagedConfig& trust_config,
                             const net::HttpSettings& http,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The trust configuration is validated before any request is made.
  config::validate_update_trust_config(trust_config);
  const std::string& origin = trust_config.update_manifest_origin;
  std::string manifest = request_bounded_bytes(manifest_url, MAX_UPDATE_MANIFEST_BYTES, origin,
                                               "Update manifest", http, deadline);
  // Fetched only after the manifest, from the same origin and under the same deadline.
  std::string envelope_bytes =
      request_bounded_bytes(signature_url(manifest_url), MAX_UPDATE_SIGNATURE_BYTES, origin,
                            "Update manifest signature", http, deadline);
  return verify_signed_manifest(manifest, envelope_bytes,
                                config::trusted_update_keys(trust_config));
}

Json verify_signed_manifest(const std::string& manifest, const std::string& envelope_bytes,
                            const std::map<std::string, util::Ed25519PublicKey>& trusted_keys) {
  Json envelope = parse_envelope(envelope_bytes);
  auto key = trusted_keys.find(text_of(envelope, "keyId"));
  if (key == trusted_keys.end()) throw Error("Update manifest signature key ID is not trusted.");
  std::string signature = decode_signature(envelope);
  // The signature covers the raw bytes, so the manifest is parsed only after verification
  // succeeds.
  if (!key->second.verify(manifest, signature)) {
    throw Error("Update manifest signature verification failed.");
  }
  std::optional<Json> parsed = parse_strict_json(manifest);
  if (!parsed) throw Error("Verified update manifest is not valid JSON.");
  return std::move(*parsed);
}

std::optional<Json> parse_strict_json(std::string_view bytes) {
  // nlohmann skips a byte-order mark silently; here it is a failure.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF" || !util::is_utf8(bytes)) return std::nullopt;
  if (!util::json_depth_within(bytes)) return std::nullopt;
  // With exceptions disabled the parser returns a discarded value on error, which becomes nullopt.
  Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace palvorn::update
