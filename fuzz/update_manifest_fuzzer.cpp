// The update manifest, read both ways the check reads it: plain (request_json's reading, no
// trust configuration) and, when it is strict JSON, as a verified manifest under the trust
// configuration. Then the record's own readings: the page's JSON, the grace period, and the
// platform, expiry and download-URL steps for every platform.
#include <chrono>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_trust.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/update/update_check.h"

using namespace palvorn;
using namespace std::chrono;

namespace {

const std::string MANIFEST_URL = std::string(fuzz::TRUST_ORIGIN) + "/latest.json";
// A fixed "now", so that a run is repeatable: 2026-06-01T00:00:00Z.
const update::Instant NOW = sys_days(year{2026} / June / 1);

void evaluate(const update::Json& manifest, const std::optional<config::PackagedConfig>& trust) {
  const update::UpdateStatus status =
      update::evaluate_update_manifest(manifest, MANIFEST_URL, "1.2.3", trust, NOW);
  FUZZ_CHECK(status.checked != status.error.has_value());
  (void)update::to_json(status);
  (void)update::is_outdated_client_grace_expired(status, NOW);
  for (platform::Os os : {platform::Os::WINDOWS, platform::Os::MACOS, platform::Os::LINUX}) {
    if (auto installer = update::select_platform_installer(manifest, os)) {
      (void)update::resolve_download_url(*installer, MANIFEST_URL);
    }
  }
  try {
    update::validate_manifest_expiry(manifest, NOW);
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::as_text(data, size));
  try {
    evaluate(net::parse_json_response(bytes, MANIFEST_URL), std::nullopt);
  } catch (const Error&) {
  }
  if (auto strict = update::parse_strict_json(bytes)) evaluate(*strict, fuzz::trust_config());
  return 0;
}
