/*
 * Holds the static tables of release and CA-bundle cases. Builds a manifest for a release case
 * with time stamps around the current instant, floored to whole seconds before formatting.
 */
#include "tests/support/release_cases.h"

#include <chrono>

#include "launcher/update/timestamp.h"
#include "launcher/update/update_check.h"

namespace palvorn::test_support {

namespace {

std::string iso(update::Instant instant) {
  return update::format_utc(std::chrono::floor<std::chrono::seconds>(instant));
}

}  // namespace

const std::vector<ReleaseCase>& release_cases() {
  // Built once on the first call and returned by reference, so the reference stays valid for the
  // rest of the run.
  static const std::vector<ReleaseCase> cases = {
      {"the same version", PACKED_VERSION, true, true},
      {"a newer version with no installer for this system", "9.0.0", false, true},
      {"a newer version", "2.0.0", true, false},
  };
  return cases;
}

const std::vector<CaBundleCase>& ca_bundle_cases() {
  static const std::vector<CaBundleCase> cases = {
      {"the bundle holds the update origin's CA", true},
      {"the bundle holds another CA only", false},
  };
  return cases;
}

nlohmann::ordered_json release_manifest(const ReleaseCase& release, const std::string& system,
                                        const nlohmann::ordered_json& installer) {
  using std::chrono::hours;
  const update::Instant now = update::current_instant();
  nlohmann::ordered_json manifest = {{"version", release.version},
                                     {"generatedAt", iso(now - hours(1))},
                                     {"expiresAt", iso(now + hours(24))}};
  std::string key = system;
  // Picks the other system's key: for system "windows" the installer goes under linuxInstaller,
  // and for any other value under windowsInstaller.
  if (!release.installer_for_this_system) key = system == "windows" ? "linux" : "windows";
  manifest[key + "Installer"] = installer;
  return manifest;
}

}  // namespace palvorn::test_support
