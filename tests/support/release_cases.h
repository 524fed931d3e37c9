// What a packaged build meets at its update gate, shared by the tests of the Linux launcher and
// of the Windows launcher under Wine: the signed releases, which of them let a build of
// PACKED_VERSION start and which make it install the new version first (on Windows through the
// update helper script, elsewhere by opening the download); and the CA bundles it may ship for
// an update origin on HTTPS.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace palvorn::test_support {

// The version of the packaged builds that meet these releases.
inline constexpr char PACKED_VERSION[] = "1.2.3";

struct ReleaseCase {
  std::string what;
  std::string version;             // the signed manifest's version
  bool installer_for_this_system;  // false: the manifest lists another system's installer only
  bool starts;                     // false: the build must install the new version first
};

const std::vector<ReleaseCase>& release_cases();

// The manifest of a case, made now (generated an hour ago, valid for a day): its version and
// `installer` under the installer key of `system` ("windows" or "linux"), or, for a case
// without an installer for this system, under the other one's.
nlohmann::ordered_json release_manifest(const ReleaseCase& release, const std::string& system,
                                        const nlohmann::ordered_json& installer);

// A CA bundle shipped in the package, for an update origin whose certificate a test CA issued.
// The manifest request reaches the origin only when the bundle holds that CA: the TLS handshake
// fails otherwise, whatever the system's own store holds.
struct CaBundleCase {
  std::string what;
  bool holds_origin_ca;
};

const std::vector<CaBundleCase>& ca_bundle_cases();

}  // namespace palvorn::test_support
