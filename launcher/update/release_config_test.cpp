/*
 * Checks that check_release_config reports each common release mistake with the right member and
 * message. Every case starts from a production test configuration built for BUNDLE that passes
 * unchanged. It spoils one member of the JSON, parses the result with parse_packaged_config, and
 * compares the error text, or "(no error)" for the unchanged case.
 */
#include "launcher/update/release_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "tests/support/error_of.h"
#include "tests/support/launcher_run.h"
#include "tests/support/stand_in_texts.h"

namespace palvorn::update {
namespace {

using Json = nlohmann::ordered_json;
using test_support::BUNDLE;
using test_support::error_of;

// Each case spoils one member of a configuration that passes, as a release maker might leave it.
TEST(ReleaseConfig, RefusesWhatAPackagedRunWouldRefuseNamingTheMember) {
  // `spoil` edits the JSON in place; a no-op spoil is the control case that must pass.
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
    std::string error;  // "(no error)": passes
  };
  // The cases follow the order the checks run in, from mode through the bundle hash.
  const std::vector<Case> cases = {
      {"as made for the release", [](Json&) {}, "(no error)"},
      {"a development configuration", [](Json& c) { c["mode"] = "development"; },
       "\"mode\": must be \"production\"; a packaged run fails with \"Packaged installer is "
       "missing production config. Rebuild with bun run build:installer.\""},
      {"no API URL", [](Json& c) { c.erase("apiUrl"); },
       "\"apiUrl\": Packaged production builds must use the embedded Palvorn API configuration."},
      {"a manifest URL off its origin",
       [](Json& c) { c["updateManifestUrl"] = "https://elsewhere.palvorn.test/latest.json"; },
       "\"updateManifestUrl\": Update manifest URL is not on the approved update origin."},
      {"a manifest origin with a path",
       [](Json& c) { c["updateManifestOrigin"] = "https://updates.palvorn.test/x"; },
       "\"updateManifestOrigin\": Packaged installer has an invalid approved update origin."},
      {"artifact origins that are no list", [](Json& c) { c["updateArtifactOrigins"] = "x"; },
       "\"updateArtifactOrigins\": Packaged installer has invalid approved artifact origins."},
      {"the template's key placeholder",
       [](Json& c) {
         // A PEM-shaped text with no real key inside, which the trust check refuses as an invalid
         // public key.
         c["updateManifestKeys"][0]["publicKey"] =
             "-----BEGIN PUBLIC KEY-----\n(the release public key)\n-----END PUBLIC KEY-----\n";
       },
       "\"updateManifestKeys\": Packaged installer has an invalid update manifest public key."},
      {"no version", [](Json& c) { c.erase("version"); },
       "\"version\": Invalid PalVorn version: empty"},
      {"the template's version", [](Json& c) { c["version"] = "0.0.0"; },
       "\"version\": 0.0.0 is older than every release; set the version being released."},
      {"the template's hash placeholder",
       [](Json& c) { c["bundleSha256"] = "(the SHA-256 of dist/palvorn.production.js)"; },
       "\"bundleSha256\": Packaged installer is missing the production bundle hash."},
      {"the hash of another bundle", [](Json& c) { c["bundleSha256"] = std::string(64, 'a'); },
       "\"bundleSha256\": it is not the SHA-256 of dist/palvorn.production.js "
       "(b083daff90001f4edb614981f0553e922cef191772bc3a7967b7e7891d1791dc); a packaged run would "
       "fail with \"Production bundle verification failed.\""},
  };
  // Each case starts from a fresh configuration, so spoils never add up across cases.
  for (const Case& c : cases) {
    Json json = test_support::production_test_config(BUNDLE);
    c.spoil(json);
    // The JSON is dumped and parsed again, so the checks see parsed values. An erased version, for
    // example, arrives as empty, as the "no version" message shows.
    const config::PackagedConfig config = config::parse_packaged_config(json.dump());
    // The "hash of another bundle" message embeds BUNDLE's own digest, so that case depends on
    // BUNDLE's exact bytes.
    EXPECT_EQ(error_of([&] { check_release_config(config, BUNDLE); }), c.error) << c.what;
  }
}

}  // namespace
}  // namespace palvorn::update
