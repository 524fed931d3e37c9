/*
 * Checks a packaged configuration in a fixed order: mode, API URL, update trust, version, bundle
 * hash. The first member that fails is reported through refuse, which throws Error in the form
 * "\"member\": reason". Errors raised by the configuration's own checks are caught and rethrown
 * with their member name attached.
 */
#include "launcher/update/release_config.h"

#include "launcher/config/cli.h"
#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"
#include "launcher/update/version.h"
#include "launcher/util/digest.h"
#include "launcher/util/strings.h"

namespace palvorn::update {

namespace {

// [[noreturn]] lets check_version's lambda end its catch block without returning a Version.
[[noreturn]] void refuse(std::string_view member, const std::string& reason) {
  throw Error("\"" + std::string(member) + "\": " + reason);
}

void check_version(const std::string& version) {
  const Version parsed = [&] {
    // A parse failure keeps its own message under the member name, e.g. "\"version\": Invalid
    // PalVorn version: empty".
    try {
      return parse_version(version);
    } catch (const Error& error) {
      refuse("version", error.what());
    }
  }();
  if (parsed == parse_version("0.0.0")) {
    refuse("version", "0.0.0 is older than every release; set the version being released.");
  }
}

void check_bundle_hash(const std::string& written, std::string_view bundle) {
  // Trimmed and lower-cased first, so an upper-case or padded hash still matches. Any length other
  // than 64, such as a placeholder sentence, is reported as a missing hash.
  const std::string want = util::ascii_lower(util::trim(written));
  if (want.size() != 64)
    refuse("bundleSha256", "Packaged installer is missing the production bundle hash.");
  const std::string actual = util::sha256_hex(bundle);
  if (want != actual) {
    // The message includes the actual digest so the release maker can copy it into the
    // configuration.
    refuse("bundleSha256", "it is not the SHA-256 of dist/palvorn.production.js (" + actual +
                               "); a packaged run would fail with \"Production bundle "
                               "verification failed.\"");
  }
}

}  // namespace

void check_release_config(const config::PackagedConfig& config, std::string_view bundle) {
  if (config.mode != "production") {
    refuse("mode",
           "must be \"production\"; a packaged run fails with \"Packaged installer is "
           "missing production config. Rebuild with bun run build:installer.\"");
  }
  // After trailing slashes are stripped, "/" counts as empty, just like a missing URL.
  if (util::strip_trailing_slashes(config.api_url).empty()) {
    refuse("apiUrl", "Packaged production builds must use the embedded Palvorn API configuration.");
  }
  try {
    config::check_hosted_platform_api_url(config.api_url);
  } catch (const Error& error) {
    refuse("apiUrl", error.what());
  }
  try {
    config::validate_update_trust_config(config);
  } catch (const config::TrustConfigError& error) {
    // TrustConfigError carries the name of the member at fault, which becomes the member in the
    // message.
    refuse(error.field(), error.what());
  }
  check_version(config.version);
  check_bundle_hash(config.bundle_sha256, bundle);
}

}  // namespace palvorn::update
