/*
 * Checks the update rules at their edges and through real requests. Table-driven tests call
 * validate_manifest_expiry, select_platform_installer, resolve_download_url and
 * is_outdated_client_grace_expired directly with test_now(). UnsignedCheckTest routes a plain
 * manifest on a local HTTP test server and compares the to_json dump text exactly. SignedCheckTest
 * serves signed manifests through SignedOrigin, running once over loopback HTTP and once over
 * HTTPS with a test CA. Failure cases compare the exact error text carried in the record.
 */
#include "launcher/update/update_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/config/http_settings.h"
#include "launcher/platform/errors.h"
#include "launcher/util/json_writer.h"
#include "tests/support/config_json.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/signed_origin.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

using test_support::error_of;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::HttpTestServer;
using test_support::linux_manifest;
using test_support::SignedOrigin;
using test_support::test_now;
using test_support::TestResponse;

// Flooring to whole seconds means iso(now) never lies after now. "expires at now" therefore hits
// the expires <= now edge whatever fraction test_now carries, and iso(now + 1 s) always lies after
// now.
std::string iso(Instant instant) { return format_utc(std::chrono::floor<seconds>(instant)); }

TEST(ManifestExpiryTest, EdgesOfExpirySkewAndValidityWindow) {
  const Instant now = test_now();
  struct Case {
    std::string name;
    std::string generated;
    std::string expires;
    std::string expected;
  };
  // The "offsets other than UTC" pair is 12:00:00Z and 12:00:01Z once the offsets are applied. "no
  // offset" and "date without a time" both parse but lack a zone, so they fail the timezone rule.
  // A lower-case "z" and "yesterday" do not parse and fail as an invalid expiry. Skew failures
  // share the validity-window message.
  const Case cases[] = {
      {"valid for a day", iso(now - hours(1)), iso(now + hours(23)), "(no error)"},
      {"expires at now", iso(now - hours(1)), iso(now), "Signed update manifest has expired."},
      {"expires a second after now", iso(now - hours(1)), iso(now + seconds(1)), "(no error)"},
      {"expired yesterday", iso(now - hours(48)), iso(now - hours(24)),
       "Signed update manifest has expired."},
      {"generated 4 minutes ahead", iso(now + minutes(4)), iso(now + hours(1)), "(no error)"},
      {"generated exactly 5 minutes ahead", iso(now + minutes(5)), iso(now + hours(1)),
       "(no error)"},
      {"generated 6 minutes ahead", iso(now + minutes(6)), iso(now + hours(1)),
       "Signed update manifest exceeds the maximum 35-day validity window."},
      {"exactly 35 days", iso(now - hours(1)), iso(now - hours(1) + hours(24 * 35)), "(no error)"},
      {"35 days and 1 second", iso(now - hours(1)),
       iso(now - hours(1) + hours(24 * 35) + seconds(1)),
       "Signed update manifest exceeds the maximum 35-day validity window."},
      {"offsets other than UTC", "2026-03-01T13:00:00+01:00", "2026-03-01T07:00:01-05:00",
       "(no error)"},
      {"no offset", "2026-03-01T11:00:00", "2026-03-02T11:00:00Z",
       "Signed update manifest timestamps must include a timezone."},
      {"date without a time", "2026-03-01T11:00:00Z", "2026-03-02",
       "Signed update manifest timestamps must include a timezone."},
      {"lower-case zone designator", "2026-03-01T11:00:00z", "2026-03-02T11:00:00Z",
       "Signed update manifest has an invalid expiry."},
      {"not a time", "yesterday", "2026-03-02T11:00:00Z",
       "Signed update manifest has an invalid expiry."},
      {"missing", "", "", "Signed update manifest has an invalid expiry."},
  };
  for (const Case& c : cases) {
    Json manifest = Json::object();
    // An empty text leaves the key out, so the "missing" case tests absent keys rather than empty
    // strings.
    if (!c.generated.empty()) manifest["generatedAt"] = c.generated;
    if (!c.expires.empty()) manifest["expiresAt"] = c.expires;
    EXPECT_EQ(error_of([&] { validate_manifest_expiry(manifest, now); }), c.expected) << c.name;
  }
}

TEST(PlatformInstallerTest, ChoosesThePlatformKeyWithTheWindowsFallback) {
  struct Case {
    std::string name;
    platform::Os os;
    Json manifest;
    std::optional<Json> expected;
  };
  const Json installer = {{"url", "https://a/x"}};
  // An object at the platform key wins even when empty, so "windows: an empty object is kept"
  // returns it instead of the fallback. A string at windowsInstaller does fall back. Only Windows
  // reads "installer", and OTHER gets nothing even with a Linux key present.
  const Case cases[] = {
      {"linux", platform::Os::LINUX, {{"linuxInstaller", installer}}, installer},
      {"linux ignores installer", platform::Os::LINUX, {{"installer", installer}}, std::nullopt},
      {"macos",
       platform::Os::MACOS,
       {{"macosInstaller", installer}, {"linuxInstaller", 1}},
       installer},
      {"windows", platform::Os::WINDOWS, {{"windowsInstaller", installer}}, installer},
      {"windows falls back to installer",
       platform::Os::WINDOWS,
       {{"installer", installer}},
       installer},
      {"windows: a string falls back",
       platform::Os::WINDOWS,
       {{"windowsInstaller", "x"}, {"installer", installer}},
       installer},
      {"windows: an empty object is kept",
       platform::Os::WINDOWS,
       {{"windowsInstaller", Json::object()}, {"installer", installer}},
       Json::object()},
      {"not an object", platform::Os::LINUX, {{"linuxInstaller", Json::array()}}, std::nullopt},
      {"other platforms", platform::Os::OTHER, {{"linuxInstaller", installer}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_platform_installer(c.manifest, c.os), c.expected) << c.name;
  }
}

TEST(DownloadUrlTest, RelativeUrlsKeepTheAuthorityAsWritten) {
  struct Case {
    Json installer;
    std::string manifest_url;
    std::string expected;
  };
  // The relative case keeps user info, letter case and the ":0443" port exactly as in the manifest
  // URL, dropping its path, query and fragment. "//elsewhere.example/a.exe" becomes a path on the
  // manifest's host, not another host. A non-string url counts as missing, and with neither key
  // the result is "".
  const Case cases[] = {
      {{{"url", "https://cdn.example/a.exe"}},
       "https://dl.example/latest.json",
       "https://cdn.example/a.exe"},
      {{{"url", "/files/a.exe"}},
       "https://dl.example:8443/latest.json",
       "https://dl.example:8443/files/a.exe"},
      {{{"url", "/files/a.exe"}},
       "https://User:pw@DL.example:0443/x?q#f",
       "https://User:pw@DL.example:0443/files/a.exe"},
      {{{"url", "//elsewhere.example/a.exe"}},
       "https://dl.example/latest.json",
       "https://dl.example//elsewhere.example/a.exe"},
      {{{"url", ""}, {"latestUrl", "/latest/a.exe"}},
       "http://127.0.0.1:8080/m.json",
       "http://127.0.0.1:8080/latest/a.exe"},
      {{{"latestUrl", "https://cdn.example/b"}}, "https://dl.example/m", "https://cdn.example/b"},
      {{{"url", 5}}, "https://dl.example/m", ""},
      {Json::object(), "https://dl.example/m", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_download_url(c.installer, c.manifest_url), c.expected) << c.installer;
  }
}

TEST(GracePeriodTest, ExpiresExactlyEightHoursAfterRelease) {
  const Instant now = test_now();
  auto status = [](bool outdated, std::optional<std::string> released) {
    UpdateStatus s;
    s.checked = true;
    s.outdated = outdated;
    s.released_at = std::move(released);
    return s;
  };
  struct Case {
    std::string name;
    UpdateStatus status;
    bool expired;
  };
  // Exactly 8 hours already counts, since the limit is inclusive. A status that is not outdated
  // never expires, nor one whose release time is missing, unparsable or without a zone.
  const Case cases[] = {
      {"exactly 8 hours", status(true, iso(now - hours(8))), true},
      {"a second short", status(true, iso(now - hours(8) + seconds(1))), false},
      {"long ago", status(true, "2020-01-01T00:00:00Z"), true},
      {"with an offset", status(true, "2026-03-01T09:00:00+05:00"), true},
      {"not outdated", status(false, iso(now - hours(100))), false},
      {"no releasedAt", status(true, std::nullopt), false},
      {"releasedAt without offset", status(true, "2020-01-01T00:00:00"), false},
      {"releasedAt unparsable", status(true, "soon"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_outdated_client_grace_expired(c.status, now), c.expired) << c.name;
  }
}

// Unsigned checks: an unpackaged run reads a plain manifest from any URL.
class UnsignedCheckTest : public testing::Test {
 protected:
  // The status as the page receives it.
  Json check(const Json& manifest, const std::string& current = "1.0.0") {
    // Each call re-routes the same path, so one server serves every case of a table in turn.
    server_.route("/latest.json", TestResponse::json(200, manifest.dump()));
    // Trust is std::nullopt, so the plain path runs with no signature, expiry or origin rule.
    return to_json(
        check_for_update(server_.url("/latest.json"), current, http_, std::nullopt, test_now()));
  }
  const net::HttpSettings http_ = config::http_settings("1.0.0");
  test_support::ScopedHome home_;
  HttpTestServer server_;
};

TEST_F(UnsignedCheckTest, EmptyManifestUrlFetchesNothing) {
  // Only the four base members appear: an empty URL returns before any request is made.
  EXPECT_EQ(
      util::dump_default(to_json(check_for_update("", "1.0.0", http_, std::nullopt))),
      R"({"checked": false, "outdated": false, "currentVersion": "1.0.0", "manifestUrl": ""})");
}

TEST_F(UnsignedCheckTest, FullResultMembersInOrder) {
  // No trust means no expiry check, so the 2020 timestamp among the arguments does not fail the
  // check. The relative "/dl/palvorn" is spliced onto the test server's URL, and sha256 and size
  // come back as the manifest's string and number.
  Json manifest = linux_manifest("1.2.0", "2026-02-28T00:00:00Z", "2020-01-01T00:00:00Z",
                                 "/dl/palvorn", std::string(64, 'A'), 42);
  std::string url = server_.url("/latest.json");
  EXPECT_EQ(util::dump_default(check(manifest)),
            R"({"checked": true, "outdated": true, "currentVersion": "1.0.0", "manifestUrl": ")" +
                url + R"(", "latestVersion": "1.2.0", "releasedAt": "2026-02-28T00:00:00Z", )" +
                R"("downloadUrl": ")" + server_.url("/dl/palvorn") + R"(", "sha256": ")" +
                std::string(64, 'A') + R"(", "size": 42})");
}

TEST_F(UnsignedCheckTest, MissingHashAndSizeBecomeNullAndNoReleasedAtWithoutText) {
  // The installer has neither url nor latestUrl, so downloadUrl is "" while sha256 and size become
  // null. generatedAt 5 is not text, so releasedAt is left out, and equal versions leave outdated
  // false.
  Json manifest = {{"version", "1.0.0"}, {"generatedAt", 5}, {"linuxInstaller", {{"x", 1}}}};
  Json status = check(manifest);
  EXPECT_EQ(util::dump_default(status),
            R"({"checked": true, "outdated": false, "currentVersion": "1.0.0", "manifestUrl": ")" +
                server_.url("/latest.json") +
                R"(", "latestVersion": "1.0.0", "downloadUrl": "", "sha256": null, "size": null})");
}

TEST_F(UnsignedCheckTest, UnsupportedPlatformSkipsTheOtherRules) {
  // A roll-back and an expired manifest: neither matters without an installer for Linux.
  Json manifest = {{"version", "0.5"},
                   {"expiresAt", "2000-01-01T00:00:00Z"},
                   {"windowsInstaller", {{"url", "https://a/x"}}},
                   {"linuxInstaller", Json::object()}};
  // latestVersion is still reported, but no downloadUrl, sha256 or size.
  EXPECT_EQ(util::dump_default(check(manifest)),
            R"({"checked": true, "outdated": false, "currentVersion": "1.0.0", "manifestUrl": ")" +
                server_.url("/latest.json") +
                R"(", "latestVersion": "0.5", "unsupportedPlatform": true})");
}

TEST_F(UnsignedCheckTest, FailuresBecomeTheErrorText) {
  struct Case {
    std::string name;
    Json manifest;
    std::string current;
    std::string error;
  };
  // Each failure record holds only the four base members and error, with checked false. The
  // roll-back message quotes both versions as written, with "01.1-old" not normalized. A missing
  // version is reported as "empty", and an invalid running version fails just as an invalid latest
  // one does.
  const Case cases[] = {
      {"roll-back", linux_manifest("1.1.9", "", "", "/x"), "1.2.0",
       "Signed update manifest attempts to roll back PalVorn from 1.2.0 to 1.1.9."},
      {"roll-back keeps the texts", linux_manifest("01.1-old", "", "", "/x"), "1.2.0-beta",
       "Signed update manifest attempts to roll back PalVorn from 1.2.0-beta to 01.1-old."},
      {"not an object", Json::array({1}), "1.0.0", "Update manifest is not a JSON object."},
      {"missing version",
       {{"linuxInstaller", {{"url", "/x"}}}},
       "1.0.0",
       "Invalid PalVorn version: empty"},
      {"version with five parts", linux_manifest("1.2.3.4.5", "", "", "/x"), "1.0.0",
       "Invalid PalVorn version: 1.2.3.4.5"},
      {"version with a v", linux_manifest("v1.2", "", "", "/x"), "1.0.0",
       "Invalid PalVorn version: v1.2"},
      {"version as a number",
       {{"version", 2}, {"linuxInstaller", {{"url", "/x"}}}},
       "1.0.0",
       "Invalid PalVorn version: 2"},
      {"current version invalid", linux_manifest("1.0.0", "", "", "/x"), "",
       "Invalid PalVorn version: empty"},
  };
  for (const Case& c : cases) {
    Json status = check(c.manifest, c.current);
    Json expected = {{"checked", false},
                     {"outdated", false},
                     {"currentVersion", c.current},
                     {"manifestUrl", server_.url("/latest.json")},
                     {"error", c.error}};
    EXPECT_EQ(util::dump_default(status), util::dump_default(expected)) << c.name;
  }
}

TEST_F(UnsignedCheckTest, VersionsEqualInValueAreNeitherOutdatedNorRollBacks) {
  // Each pair is equal in value after parsing, tried in both directions, a pre-release suffix
  // included. The last check shows the smallest step up from 0.0.0 still counts as outdated.
  const std::pair<std::string, std::string> cases[] = {
      {"1.2", "1.2.0"}, {"1.2.0", "1.2"}, {"1.2.3-beta", "1.2.3"}, {"1.2.3", "1.2.3-beta"}};
  for (const auto& [current, latest] : cases) {
    Json status = check(linux_manifest(latest, "", "", "/x"), current);
    EXPECT_EQ(status["checked"], true) << current << " / " << latest;
    EXPECT_EQ(status["outdated"], false) << current << " / " << latest;
    EXPECT_FALSE(status.contains("error")) << status;
  }
  Json fresh_install = check(linux_manifest("0.0.1", "", "", "/x"), "0.0.0");
  EXPECT_EQ(fresh_install["outdated"], true);
}

// A manifest server that drips its answer, or sends one without end, cannot hold start-up: the
// whole check has a deadline, and the manifest its bound in unpackaged runs too.
TEST_F(UnsignedCheckTest, SlowAndEndlessManifestsEndTheCheck) {
  // 1000 bytes at one byte per 0.1 s would take about 100 s, far past the 1 s deadline passed
  // below. The 5 s bound on elapsed time shows that the deadline, not the body, ended the request.
  TestResponse drip = TestResponse::text(200, std::string(1000, ' '));
  drip.chunk_size = 1;
  drip.delay_per_chunk = 0.1;
  server_.route("/drip.json", drip);
  server_.route("/endless.json", TestResponse::endless());
  struct Case {
    const char* path;
    std::string error;
  };
  // The endless body is cut by the manifest size bound, which the expected text gives as 262144
  // bytes.
  const Case cases[] = {
      {"/drip.json", "timed out: " + server_.url("/drip.json") + " did not finish in time"},
      {"/endless.json", "Response from " + server_.url("/endless.json") + " exceeds 262144 bytes."},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const UpdateStatus status =
        check_for_update(server_.url(c.path), "1.0.0", http_, std::nullopt, test_now(), seconds(1));
    EXPECT_EQ(status.error, c.error) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5)) << c.path;
  }
}

TEST_F(UnsignedCheckTest, NetworkFailuresAreReportedNotThrown) {
  // The port comes from unused_loopback_port, so the connection itself is expected to fail.
  std::string url =
      "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/latest.json";
  Json status = to_json(check_for_update(url, "1.0.0", http_, std::nullopt));
  EXPECT_EQ(status["checked"], false);
  ASSERT_TRUE(status.contains("error"));
  EXPECT_FALSE(status["error"].get<std::string>().empty());
  // Five members means the four base members and error, with no result members.
  EXPECT_EQ(status.size(), 5u) << status;
}

// Signed checks, with a trust configuration, against loopback HTTP and HTTPS with a test CA.
class SignedCheckTest : public testing::TestWithParam<SignedOrigin::Transport> {
 protected:
  // Each test parameter builds its own SignedOrigin on that transport.
  SignedCheckTest() : origin_(GetParam()) {}
  // The status as the page receives it.
  Json check(const Json& manifest, const std::string& current = "1.0.0",
             const std::optional<config::PackagedConfig>& trust = std::nullopt) {
    // serve_signed publishes the manifest with its signature. Trust defaults to the origin's own
    // configuration, so only tests that override it pass one.
    origin_.serve_signed(util::dump_default(manifest));
    return to_json(check_for_update(origin_.manifest_url(), current, origin_.http_settings(),
                                    trust ? trust : origin_.trust_config(), test_now()));
  }
  std::string error(const Json& status) {
    return status.contains("error") ? status["error"].get<std::string>() : "(no error)";
  }
  Json fresh(const std::string& version, const std::string& url) {
    // The manifest was generated an hour before test_now and expires a day after it, well inside
    // the skew and 35-day rules. Only the version and URL vary between callers.
    return linux_manifest(version, iso(test_now() - hours(1)), iso(test_now() + hours(24)), url);
  }

  test_support::ScopedHome home_;
  SignedOrigin origin_;
};

TEST_P(SignedCheckTest, FullResultCarriesTheApprovedOrigin) {
  Json status = check(fresh("1.3.0", "/downloads/palvorn"));
  EXPECT_EQ(error(status), "(no error)");
  EXPECT_EQ(status["outdated"], true);
  EXPECT_EQ(status["downloadUrl"], origin_.server().url("/downloads/palvorn"));
  EXPECT_EQ(status["approvedOrigin"], origin_.origin());
  // Collecting the keys checks to_json's order, with approvedOrigin last because only signed runs
  // add it.
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checked", "outdated", "currentVersion", "manifestUrl",
                                            "latestVersion", "releasedAt", "downloadUrl", "sha256",
                                            "size", "approvedOrigin"}));
}

TEST_P(SignedCheckTest, DownloadOriginsAndSplicedUrls) {
  Json trust_json = origin_.trust_config_json();
  // Adds an artifact origin to the trust configuration. The "/palvorn" cases show the manifest's
  // own origin stays approved as well.
  trust_json["updateArtifactOrigins"] = {"https://artifacts.example"};
  const config::PackagedConfig trust = test_support::packaged_config_from(trust_json);
  struct Case {
    std::string url;
    std::string approved_origin;
    std::string error;
  };
  // The origin is normalized before comparison: host case and the default port 443 drop out, while
  // port 8443 is a different origin. Relative and "//" URLs land on the manifest's origin.
  // Credentials, non-loopback http, an empty URL and port 99999 are refused by update_origin
  // before the approved list is consulted.
  const Case cases[] = {
      {"https://artifacts.example/v1.3/palvorn", "https://artifacts.example", "(no error)"},
      {"https://ARTIFACTS.example:443/palvorn", "https://artifacts.example", "(no error)"},
      {"/palvorn", origin_.origin(), "(no error)"},
      {"//elsewhere.example/palvorn", origin_.origin(), "(no error)"},  // a path on our origin
      {"https://elsewhere.example/palvorn", "",
       "Update download URL is not on an approved update origin."},
      {"https://artifacts.example:8443/palvorn", "",
       "Update download URL is not on an approved update origin."},
      {"https://artifacts.example@elsewhere.example/palvorn", "",
       "Update download URL must be HTTPS or loopback HTTP without credentials."},
      {"http://artifacts.example/palvorn", "",
       "Update download URL must be HTTPS or loopback HTTP without credentials."},
      {"", "", "Update download URL must be HTTPS or loopback HTTP without credentials."},
      {"https://artifacts.example:99999/palvorn", "", "Update download URL has an invalid port."},
  };
  for (const Case& c : cases) {
    Json status = check(fresh("1.3.0", c.url), "1.0.0", trust);
    EXPECT_EQ(error(status), c.error) << c.url;
    if (!c.approved_origin.empty()) {
      EXPECT_EQ(status["approvedOrigin"], c.approved_origin) << c.url;
    }
  }
}

// These are the same edges as ManifestExpiryTest, reached through a signed fetch. They show
// evaluate_manifest applies the expiry rule once trust is present.
TEST_P(SignedCheckTest, ExpiryEdgesThroughTheSignedCheck) {
  const Instant now = test_now();
  struct Case {
    std::string name;
    Instant generated;
    Instant expires;
    std::string error;
  };
  const Case cases[] = {
      {"expires at now", now - hours(1), now, "Signed update manifest has expired."},
      {"generated 4 minutes ahead", now + minutes(4), now + hours(2), "(no error)"},
      {"generated 6 minutes ahead", now + minutes(6), now + hours(2),
       "Signed update manifest exceeds the maximum 35-day validity window."},
      {"exactly 35 days", now - hours(2), now - hours(2) + hours(24 * 35), "(no error)"},
      {"35 days and 1 second", now - hours(2), now - hours(2) + hours(24 * 35) + seconds(1),
       "Signed update manifest exceeds the maximum 35-day validity window."},
  };
  for (const Case& c : cases) {
    Json status = check(linux_manifest("1.3.0", iso(c.generated), iso(c.expires), "/x"));
    EXPECT_EQ(error(status), c.error) << c.name;
  }
}

TEST_P(SignedCheckTest, VersionEdgesThroughTheSignedCheck) {
  struct Case {
    std::string current;
    std::string latest;
    std::string error;
    bool outdated;
  };
  // Error rows expect outdated false because a failed record never sets it. "1.2.10" above "1.2.3"
  // shows parts compare as numbers, not as text.
  const Case cases[] = {
      {"1.2", "1.2.0", "(no error)", false},
      {"1.2.3-beta", "1.2.3", "(no error)", false},
      {"1.2.3", "1.2.10", "(no error)", true},
      {"1.2.3", "1.2.3.4.5", "Invalid PalVorn version: 1.2.3.4.5", false},
      {"1.2.3", "v1.2", "Invalid PalVorn version: v1.2", false},
      {"1.2.3", "", "Invalid PalVorn version: empty", false},
      {"1.2.3", "1.2.2",
       "Signed update manifest attempts to roll back PalVorn from 1.2.3 to 1.2.2.", false},
  };
  for (const Case& c : cases) {
    Json status = check(fresh(c.latest, "/x"), c.current);
    EXPECT_EQ(error(status), c.error) << c.current << " -> " << c.latest;
    EXPECT_EQ(status["outdated"], c.outdated) << c.current << " -> " << c.latest;
  }
}

TEST_P(SignedCheckTest, SignedArrayIsRefusedAndSignatureFailuresReachTheStatus) {
  // An array that passes signature verification still fails the object check.
  origin_.serve_signed("[1, 2]");
  Json array = to_json(check_for_update(origin_.manifest_url(), "1.0.0", origin_.http_settings(),
                                        origin_.trust_config(), test_now()));
  EXPECT_EQ(error(array), "Update manifest is not a JSON object.");
  // The envelope is made for a different text than the body served, so verification fails and the
  // record carries only that error.
  origin_.serve("{\"version\": \"9.0.0\"}", origin_.envelope_for("{\"version\": \"9.0.1\"}"));
  Json forged = to_json(check_for_update(origin_.manifest_url(), "1.0.0", origin_.http_settings(),
                                         origin_.trust_config(), test_now()));
  EXPECT_EQ(error(forged), "Update manifest signature verification failed.");
  EXPECT_EQ(forged.size(), 5u);
}

TEST_P(SignedCheckTest, UnsupportedPlatformSkipsExpiryAndRollBack) {
  // Only windowsInstaller is given. The expected unsupportedPlatform result means the expired
  // timestamps, the lower version 0.1 and the unapproved URL are never examined.
  Json manifest = {{"version", "0.1"},
                   {"generatedAt", "2020-01-01T00:00:00Z"},
                   {"expiresAt", "2020-01-02T00:00:00Z"},
                   {"windowsInstaller", {{"url", "https://elsewhere.example/x"}}}};
  Json status = check(manifest, "1.0.0");
  EXPECT_EQ(error(status), "(no error)");
  EXPECT_EQ(status["checked"], true);
  EXPECT_EQ(status["unsupportedPlatform"], true);
  EXPECT_EQ(status["outdated"], false);
}

TEST_P(SignedCheckTest, EmptyTrustConfigurationCountsAsNone) {
  // The manifest is routed unsigned. An all-default PackagedConfig reads as no trust, so the plain
  // path succeeds, no approvedOrigin appears and the ".sig" path is never requested.
  origin_.server().route("/latest.json", TestResponse::json(200, fresh("1.3.0", "/x").dump()));
  Json status = to_json(check_for_update(origin_.manifest_url(), "1.0.0", origin_.http_settings(),
                                         config::PackagedConfig{}, test_now()));
  EXPECT_EQ(error(status), "(no error)");
  EXPECT_FALSE(status.contains("approvedOrigin"));
  EXPECT_EQ(origin_.server().requests_to("/latest.json.sig").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SignedCheckTest,
                         testing::Values(SignedOrigin::Transport::HTTP,
                                         SignedOrigin::Transport::HTTPS),
                         [](const auto& info) {
                           // Names the two instantiations after their transports.
                           return info.param == SignedOrigin::Transport::HTTP ? "LoopbackHttp"
                                                                              : "HttpsTestCa";
                         });

}  // namespace
}  // namespace palvorn::update
