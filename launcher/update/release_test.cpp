/*
 * Tests the release helpers against the launcher's own readers. A key entry is loaded back as a
 * trusted update key. A written private key file is checked for owner-only access and parsed back.
 * A made manifest passes the launcher's expiry check, and an envelope's signature verifies over
 * the exact manifest text. The argument parser is tested for both option forms and for each kind
 * of refusal.
 */
#include "launcher/update/release.h"

#include <gtest/gtest.h>

#include <functional>

#include "launcher/config/update_trust.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/util/base64.h"
#include "launcher/util/digest.h"
#include "tests/support/config_json.h"
#include "tests/support/error_of.h"
#include "tests/support/os_support.h"
#include "tests/support/temp_dir.h"

namespace palvorn::update {
namespace {

using test_support::error_of;

using namespace std::chrono;

TEST(ReleaseKeyTest, EntryIsTrustedAndPrivateKeyFileIsOwnerOnly) {
  test_support::TempDir dir;
  util::Ed25519PrivateKey key = util::Ed25519PrivateKey::generate();
  Json entry = trusted_key_entry("release-1", key.public_key());
  // Goes through packaged_config_from and trusted_update_keys, so the entry's format is proved by
  // the reader, not just by its JSON shape.
  const config::PackagedConfig config =
      test_support::packaged_config_from({{"updateManifestKeys", Json::array({entry})}});
  auto keys = config::trusted_update_keys(config);
  ASSERT_EQ(keys.count("release-1"), 1u);
  // A signature from the private key verifies with the loaded public key, so the entry holds the
  // matching key.
  EXPECT_TRUE(keys.at("release-1").verify("m", key.sign("m")));

  write_private_key_file(dir / "release.pem", key);
  EXPECT_EQ(test_support::access_of(dir / "release.pem"), test_support::owner_only_access(false));
  util::Ed25519PrivateKey loaded = parse_private_key(dir.read_file("release.pem"), "release.pem");
  // Comparing the raw public keys shows the PEM round trip kept the same key pair.
  EXPECT_EQ(loaded.public_key().raw(), key.public_key().raw());
  // An existing key file is never replaced.
  EXPECT_NE(error_of([&] { write_private_key_file(dir / "release.pem", key); }), "(no error)");
  // The refused second write left the first key's PEM unchanged.
  EXPECT_EQ(dir.read_file("release.pem"), key.pem());
}

TEST(ReleaseKeyTest, RefusesBadKeyIdsAndBadPrivateKeys) {
  util::Ed25519PrivateKey key = util::Ed25519PrivateKey::generate();
  const std::string bad_id = "Key ID must be 1 to 64 letters, digits, \".\", \"_\" or \"-\".";
  EXPECT_EQ(error_of([&] { trusted_key_entry("", key.public_key()); }), bad_id);
  EXPECT_EQ(error_of([&] { trusted_key_entry("a/b", key.public_key()); }), bad_id);
  // Sixty-five characters is one more than the rule allows.
  EXPECT_EQ(error_of([&] { trusted_key_entry(std::string(65, 'k'), key.public_key()); }), bad_id);
  EXPECT_EQ(error_of([&] { make_signature_envelope("m", "two words", key); }), bad_id);
  // A public-key PEM is refused as a private key; the message names only the source.
  EXPECT_EQ(error_of([&] { parse_private_key(key.public_key().pem(), "public.pem"); }),
            "Release signing key in public.pem is not an Ed25519 private key.");
}

TEST(ReleaseManifestTest, DescribesEachArtifact) {
  test_support::TempDir dir;
  // 1500000 bytes needs two reads of file_size_and_sha256's 1 MiB buffer.
  std::string linux_bytes(1500000, 'l');
  dir.write_file("palvorn", linux_bytes);
  dir.write_file("PalVorn.exe", "MZ");
  ManifestInputs inputs;
  inputs.version = "1.3.0";
  inputs.generated_at = sys_days(year(2026) / 3 / 1) + hours(12);
  // Exactly 35 days is the longest validity allowed and is accepted.
  inputs.valid_for = hours(24 * 35);
  inputs.artifacts = {{"linux", dir / "palvorn", "/downloads/palvorn"},
                      {"windows", dir / "PalVorn.exe", "https://cdn.palvorn.test/PalVorn.exe"}};
  Json manifest = make_release_manifest(inputs);
  Json expected = {{"version", "1.3.0"},
                   {"generatedAt", "2026-03-01T12:00:00Z"},
                   {"expiresAt", "2026-04-05T12:00:00Z"},
                   {"linuxInstaller",
                    {{"url", "/downloads/palvorn"},
                     {"sha256", util::sha256_hex(linux_bytes)},
                     {"size", 1500000}}},
                   {"windowsInstaller",
                    {{"url", "https://cdn.palvorn.test/PalVorn.exe"},
                     {"sha256", util::sha256_hex("MZ")},
                     {"size", 2}}}};
  EXPECT_EQ(manifest, expected);
  // What the tool makes passes the launcher's own freshness rules.
  EXPECT_NO_THROW(validate_manifest_expiry(manifest, Instant(inputs.generated_at)));
}

TEST(ReleaseManifestTest, RefusesWhatTheLauncherWouldRefuse) {
  test_support::TempDir dir;
  dir.write_file("palvorn", "x");
  dir.write_file("empty", "");
  // Builds one-artifact inputs, so each case fails on a single cause.
  auto inputs = [&](std::string version, seconds valid, ReleaseArtifact artifact) {
    ManifestInputs in;
    in.version = std::move(version);
    in.generated_at = sys_days(year(2026) / 3 / 1);
    in.valid_for = valid;
    in.artifacts = {std::move(artifact)};
    return in;
  };
  const ReleaseArtifact good{"linux", dir / "palvorn", "/palvorn"};
  const std::pair<ManifestInputs, std::string> cases[] = {
      {inputs("v1.3", hours(24), good), "Invalid PalVorn version: v1.3"},
      {inputs("1.3", hours(24 * 35) + seconds(1), good),
       "A manifest must be valid for more than 0 seconds and at most 35 days."},
      {inputs("1.3", seconds(0), good),
       "A manifest must be valid for more than 0 seconds and at most 35 days."},
      {inputs("1.3", hours(24), {"beos", dir / "palvorn", "/p"}),
       "Unknown platform \"beos\": use windows, macos or linux."},
      {inputs("1.3", hours(24), {"linux", dir / "palvorn", ""}), "The linux artifact has no URL."},
      {inputs("1.3", hours(24), {"linux", dir / "empty", "/p"}),
       (dir / "empty").string() + " is empty."},
      {inputs("1.3", hours(24), {"linux", dir / "missing", "/p"}),
       "Could not read " + (dir / "missing").string() + "."},
  };
  for (const auto& [in, message] : cases) {
    EXPECT_EQ(error_of([&] { make_release_manifest(in); }), message);
  }
  ManifestInputs twice = inputs("1.3", hours(24), good);
  // The same platform twice is refused, even with identical artifacts.
  twice.artifacts.push_back(good);
  EXPECT_EQ(error_of([&] { make_release_manifest(twice); }), "Platform linux given twice.");
}

TEST(ReleaseEnvelopeTest, SignsTheExactBytesInTheEnvelopeFormat) {
  util::Ed25519PrivateKey key = util::Ed25519PrivateKey::generate();
  // manifest_text adds the final line break, which becomes part of the signed bytes.
  std::string manifest = manifest_text({{"version", "1.3.0"}});
  std::string text = envelope_text(make_signature_envelope(manifest, "release-1", key));
  ASSERT_EQ(text.back(), '\n');
  Json envelope = parse_strict_json(text).value();
  EXPECT_EQ(envelope["schemaVersion"], 1);
  EXPECT_EQ(envelope["algorithm"], "Ed25519");
  EXPECT_EQ(envelope["keyId"], "release-1");
  std::string signature = util::base64_decode(envelope["signature"].get<std::string>()).value();
  EXPECT_TRUE(key.public_key().verify(manifest, signature));
  // Dropping only the final line break makes verification fail, so the signature covers every
  // byte.
  EXPECT_FALSE(key.public_key().verify(manifest.substr(0, manifest.size() - 1), signature));
  // Neither the envelope nor anything in it contains private key material.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
}

TEST(ReleaseToolArgumentsTest, ParsesLongOptions) {
  // argc is 6 and the trailing nullptr only mirrors a real argv; "--help" takes no value, and
  // "--output=" gives an empty one.
  const char* argv[] = {"tool", "--key-id", "a", "--key-id=b", "--help", "--output=", nullptr};
  auto options = parse_tool_arguments(6, const_cast<char**>(argv), {"key-id", "help", "output"});
  EXPECT_EQ(options["key-id"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(options["output"], (std::vector<std::string>{""}));
  EXPECT_TRUE(options.contains("help"));
  const char* unknown[] = {"tool", "--bogus", "x", nullptr};
  EXPECT_EQ(error_of([&] { parse_tool_arguments(3, const_cast<char**>(unknown), {"key-id"}); }),
            "Unknown option: --bogus");
  const char* missing[] = {"tool", "--key-id", nullptr};
  EXPECT_EQ(error_of([&] { parse_tool_arguments(2, const_cast<char**>(missing), {"key-id"}); }),
            "Option --key-id needs a value.");
  const char* stray[] = {"tool", "file.json", nullptr};
  EXPECT_EQ(error_of([&] { parse_tool_arguments(2, const_cast<char**>(stray), {"key-id"}); }),
            "Unexpected argument: file.json");
}

}  // namespace
}  // namespace palvorn::update
