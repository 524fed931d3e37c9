/*
 * Exercises the update-trust rules through their public functions: update_origin's canonical forms
 * and failure messages, the approved-URL check, whole-configuration validation, key-list loading,
 * the key-id alphabet and the accepted public-key encodings. The table-driven tests run every case
 * and compare the exact message that error_of reports, or "(no error)" when nothing is thrown, so
 * any change to a message's wording breaks them. The TrustConfig fixture holds a passing JSON
 * configuration with a freshly generated key. Each case copies and edits it, then turns it into a
 * PackagedConfig with packaged_config_from before the call under test.
 */
#include "launcher/config/update_trust.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "tests/support/config_json.h"
#include "tests/support/error_of.h"

namespace palvorn::config {
namespace {

using Json = nlohmann::ordered_json;
using test_support::error_of;
using test_support::packaged_config_from;

using util::Ed25519PrivateKey;

// The message of the Error that `f` throws, or "" when it does not throw.
std::string base64_der(const Ed25519PrivateKey& key) {
  // The Base64 form of the public key's DER SubjectPublicKeyInfo, the non-PEM encoding that
  // load_update_public_key accepts.
  return util::base64_encode(key.public_key().der());
}

// A DER SubjectPublicKeyInfo for a fresh P-256 EC key. It shows that a well-formed key of the
// wrong algorithm gets the "not Ed25519" message rather than the generic invalid-key one.
std::string ec_public_key_der() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the buffer itself and returns its length,
  // which sizes the copy below.
  int len = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// Suffixes for the label passed in, so each expected message is the label followed by one of
// these.
constexpr char SCHEME[] = " must be HTTPS or loopback HTTP without credentials.";
constexpr char PORT[] = " has an invalid port.";

// Scheme and host are lower-cased, and path, query and fragment are dropped. A port is kept only
// when it differs from the scheme's default: ":08443" becomes ":8443", while ":0443" reads as 443
// and vanishes on HTTPS. ":80" stays on HTTPS and ":443" stays on HTTP. An empty port, port 0 and
// empty credentials ":@" are dropped too.
TEST(UpdateOrigin, CanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://Downloads.Example.COM:443/latest.json", "https://downloads.example.com"},
      {"https://downloads.example.com", "https://downloads.example.com"},
      {"https://downloads.example.com:8443/x?y#z", "https://downloads.example.com:8443"},
      {"https://downloads.example.com:08443", "https://downloads.example.com:8443"},
      {"https://downloads.example.com:0443", "https://downloads.example.com"},
      {"https://downloads.example.com:0", "https://downloads.example.com"},
      {"https://downloads.example.com:", "https://downloads.example.com"},
      {"https://downloads.example.com:65535", "https://downloads.example.com:65535"},
      {"https://downloads.example.com:80", "https://downloads.example.com:80"},
      {"https://:@downloads.example.com/", "https://downloads.example.com"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"http://[::1]:8080/latest.json", "http://[::1]:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://LOCALHOST:3100", "http://localhost:3100"},
      {"http://localhost:443", "http://localhost:443"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(update_origin(url, "L"), origin) << url;
}

TEST(UpdateOrigin, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://downloads.example.com:65536", PORT},
      {"https://downloads.example.com:99999999999999999999", PORT},
      {"https://downloads.example.com:+443", PORT},
      {"https://downloads.example.com:-1", PORT},
      {"https://downloads.example.com:44a", PORT},
      {"https://downloads.example.com: 443", PORT},
      {"https://[::1]x", PORT},
      {"ftp://downloads.example.com/latest.json", SCHEME},
      {"http://downloads.example.com/latest.json", SCHEME},
      {"http://127.0.0.2/", SCHEME},
      {"http://localhost.example.com/", SCHEME},
      {"https://user@downloads.example.com/", SCHEME},
      {"https://user:@downloads.example.com/", SCHEME},
      {"https://:pw@downloads.example.com/", SCHEME},
      {"https://user@downloads.example.com:bad/", SCHEME},
      {"https:///latest.json", SCHEME},
      {"https:downloads.example.com", SCHEME},
      {"downloads.example.com", SCHEME},
      {"", SCHEME},
  };
  for (const auto& [url, suffix] : cases) {
    // The label reappears verbatim at the start of each expected message.
    EXPECT_EQ(error_of([&] { update_origin(url, "Update manifest URL"); }),
              std::string("Update manifest URL") + suffix)
        << url;
  }
}

TEST(UpdateOrigin, ApprovedUrlCheck) {
  constexpr char NOT_APPROVED[] = "Update download URL is not on the approved update origin.";
  struct Case {
    const char* url;
    const char* approved;
    std::string expected;
  };
  const Case cases[] = {
      {"https://dl.example.com/latest.json", "https://dl.example.com", "(no error)"},
      {"https://DL.example.com:443/x", "https://dl.example.com", "(no error)"},
      {"http://127.0.0.1:4000/latest.json", "http://127.0.0.1:4000", "(no error)"},
      {"http://[::1]:4000/latest.json", "http://[::1]:4000", "(no error)"},
      {"https://other.example.com/x", "https://dl.example.com", NOT_APPROVED},
      {"https://dl.example.com:8443/x", "https://dl.example.com", NOT_APPROVED},
      {"http://127.0.0.1:4001/x", "http://127.0.0.1:4000", NOT_APPROVED},
      {"http://localhost:4000/x", "http://127.0.0.1:4000", NOT_APPROVED},
      {"https://127.0.0.1:4000/x", "http://127.0.0.1:4000", NOT_APPROVED},
      {"http://dl.example.com/x", "https://dl.example.com",
       std::string("Update download URL") + SCHEME},
      {"https://dl.example.com/x", "ftp://dl.example.com",
       std::string("Approved update origin") + SCHEME},
      {"https://dl.example.com/x", "https://dl.example.com:x",
       std::string("Approved update origin") + PORT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of([&] { require_approved_https_url(c.url, c.approved, "Update download URL"); }),
        c.expected)
        << c.url << " on " << c.approved;
  }
}

// A trust configuration that passes, with one key made at run time.
class TrustConfig : public ::testing::Test {
 protected:
  // A fresh key per test, so nothing depends on a fixed key; the single manifest-key entry below
  // carries its PEM.
  Ed25519PrivateKey key_ = Ed25519PrivateKey::generate();
  // The manifest URL lies on the manifest origin, and both artifact origins are already canonical;
  // the second keeps a non-default port.
  Json config_ = {
      {"mode", "production"},
      {"updateManifestUrl", "https://updates.example.com/palvorn/latest.json"},
      {"updateManifestOrigin", "https://updates.example.com"},
      {"updateArtifactOrigins", {"https://cdn.example.com", "https://files.example.net:8443"}},
      {"updateManifestKeys", {{{"keyId", "release-1"}, {"publicKey", key_.public_key().pem()}}}},
  };
};

// approved_update_origins returns a set, so the manifest origin and the artifact origins come back
// ordered and without duplicates, whatever their order in the configuration.
TEST_F(TrustConfig, ValidConfigPasses) {
  EXPECT_EQ(error_of([&] { validate_update_trust_config(packaged_config_from(config_)); }), "(no error)");
  EXPECT_EQ(approved_update_origins(packaged_config_from(config_)),
            (std::set<std::string>{"https://updates.example.com", "https://cdn.example.com",
                                   "https://files.example.net:8443"}));
}

// Loopback HTTP is allowed for the manifest origin. A missing artifact-origins member is accepted
// and adds nothing, leaving the manifest origin as the only approved one.
TEST_F(TrustConfig, LoopbackManifestOriginPasses) {
  config_["updateManifestOrigin"] = "http://127.0.0.1:47000";
  config_["updateManifestUrl"] = "http://127.0.0.1:47000/latest.json";
  config_.erase("updateArtifactOrigins");
  EXPECT_EQ(error_of([&] { validate_update_trust_config(packaged_config_from(config_)); }), "(no error)");
  EXPECT_EQ(approved_update_origins(packaged_config_from(config_)), std::set<std::string>{"http://127.0.0.1:47000"});
}

// Each case changes one member of the passing configuration and expects the first violation's
// message. Configured origins must already be canonical: a trailing slash, upper case or an
// explicit default port is refused as invalid, even though update_origin accepts and canonicalises
// them. Errors that update_origin raises itself keep its wording. Artifact origins must be HTTPS;
// loopback HTTP is refused for them.
TEST_F(TrustConfig, EachViolationGivesItsMessage) {
  const std::string ORIGIN = "Packaged installer has an invalid approved update origin.";
  const std::string ARTIFACTS = "Packaged installer has invalid approved artifact origins.";
  const std::string ARTIFACT = "Packaged installer has an invalid approved artifact origin.";
  const std::string NO_KEYS = "Packaged installer has no trusted update manifest keys.";
  const std::string KEY = "Packaged installer has an invalid update manifest key.";
  const std::string KEY_ID = "Packaged installer has an invalid update manifest key ID.";
  const std::string PUBLIC_KEY = "Packaged installer has an invalid update manifest public key.";
  const std::string NOT_ED = "Packaged installer update manifest key is not Ed25519.";
  using Edit = std::function<void(Json&)>;
  // The edit builders capture by value, so each case applies its own change to a fresh copy of
  // config_ in the loop below.
  auto set = [](const char* key, Json value) -> Edit {
    return [=](Json& c) { c[key] = value; };
  };
  auto erase = [](const char* key) -> Edit { return [=](Json& c) { c.erase(key); }; };
  // key_entry replaces the whole key list with one entry, so only that entry decides the key
  // error.
  auto key_entry = [&](Json entry) -> Edit {
    return [=](Json& c) { c["updateManifestKeys"] = Json::array({entry}); };
  };
  auto artifact = [&](Json element) -> Edit {
    return set("updateArtifactOrigins", Json::array({element}));
  };
  // Both encodings hold the fixture's own valid key, so a key-entry case fails only on the
  // property it changes.
  std::string pem = key_.public_key().pem();
  std::string b64 = base64_der(key_);
  struct Case {
    const char* name;
    Edit edit;
    std::string expected;
  };
  // A missing, non-string or plain-HTTP manifest origin gets the scheme message under "Approved
  // update origin". A missing, empty or non-array key list gives the "no keys" message. A
  // non-array or null artifact list gives the plural artifact message, unlike a missing one, and a
  // bad element gives the singular one. A line break inside the Base64 or missing "=" padding is
  // refused, so the Base64 form is strict.
  const Case cases[] = {
      {"origin with trailing slash", set("updateManifestOrigin", "https://updates.example.com/"),
       ORIGIN},
      {"origin in upper case", set("updateManifestOrigin", "https://Updates.example.com"), ORIGIN},
      {"origin with default port", set("updateManifestOrigin", "https://updates.example.com:443"),
       ORIGIN},
      {"origin with a path", set("updateManifestOrigin", "https://updates.example.com/palvorn"),
       ORIGIN},
      {"origin missing", erase("updateManifestOrigin"),
       std::string("Approved update origin") + SCHEME},
      {"origin not text", set("updateManifestOrigin", 5),
       std::string("Approved update origin") + SCHEME},
      {"origin on plain HTTP", set("updateManifestOrigin", "http://updates.example.com"),
       std::string("Approved update origin") + SCHEME},
      {"manifest on another host", set("updateManifestUrl", "https://evil.example.com/latest.json"),
       "Update manifest URL is not on the approved update origin."},
      {"manifest missing", erase("updateManifestUrl"), std::string("Update manifest URL") + SCHEME},
      {"manifest with a bad port", set("updateManifestUrl", "https://updates.example.com:x/"),
       std::string("Update manifest URL") + PORT},
      {"artifacts not an array", set("updateArtifactOrigins", "https://cdn.example.com"),
       ARTIFACTS},
      {"artifacts null", set("updateArtifactOrigins", nullptr), ARTIFACTS},
      {"artifact on loopback HTTP", artifact("http://127.0.0.1:9000"), ARTIFACT},
      {"artifact with trailing slash", artifact("https://cdn.example.com/"), ARTIFACT},
      {"artifact in upper case", artifact("HTTPS://cdn.example.com"), ARTIFACT},
      {"artifact with default port", artifact("https://cdn.example.com:443"), ARTIFACT},
      {"artifact not text", artifact(7), ARTIFACT},
      {"artifact with credentials", artifact("https://user@cdn.example.com"),
       std::string("Approved artifact origin") + SCHEME},
      {"artifact with a bad port", artifact("https://cdn.example.com:99999"),
       std::string("Approved artifact origin") + PORT},
      {"keys missing", erase("updateManifestKeys"), NO_KEYS},
      {"keys empty", set("updateManifestKeys", Json::array()), NO_KEYS},
      {"keys not an array", set("updateManifestKeys", Json::object()), NO_KEYS},
      {"key not an object", key_entry("release-1"), KEY},
      {"key id missing", key_entry({{"publicKey", pem}}), KEY_ID},
      {"key id empty", key_entry({{"keyId", ""}, {"publicKey", pem}}), KEY_ID},
      {"key id not text", key_entry({{"keyId", 1}, {"publicKey", pem}}), KEY_ID},
      {"key id of 65 characters", key_entry({{"keyId", std::string(65, 'a')}, {"publicKey", pem}}),
       KEY_ID},
      {"key id with a space", key_entry({{"keyId", "release 1"}, {"publicKey", pem}}), KEY_ID},
      {"key id with a slash", key_entry({{"keyId", "release/1"}, {"publicKey", pem}}), KEY_ID},
      {"public key missing", key_entry({{"keyId", "k"}}), PUBLIC_KEY},
      {"public key not text", key_entry({{"keyId", "k"}, {"publicKey", 3}}), PUBLIC_KEY},
      {"Base64 key with a line break",
       key_entry({{"keyId", "k"}, {"publicKey", b64.substr(0, 20) + "\n" + b64.substr(20)}}),
       PUBLIC_KEY},
      {"Base64 key without padding",
       key_entry({{"keyId", "k"}, {"publicKey", b64.substr(0, b64.find('='))}}), PUBLIC_KEY},
      {"EC key",
       key_entry({{"keyId", "k"}, {"publicKey", util::base64_encode(ec_public_key_der())}}),
       NOT_ED},
  };
  // The case name is streamed so a failure identifies which edit broke.
  for (const auto& c : cases) {
    Json config = config_;
    c.edit(config);
    EXPECT_EQ(error_of([&] { validate_update_trust_config(packaged_config_from(config)); }), c.expected) << c.name;
  }
}

// Entries are checked in order and loading stops at the first bad one. With entry "b" unreadable,
// that is the public-key error. Once "b" is fixed, the repeated id "a" of the third entry gives
// the key-ID error, so duplicate ids are refused.
TEST_F(TrustConfig, FirstBadKeyEntryWins) {
  std::string pem = key_.public_key().pem();
  config_["updateManifestKeys"] = {
      {{"keyId", "a"}, {"publicKey", pem}},
      {{"keyId", "b"}, {"publicKey", "not a key"}},
      {{"keyId", "a"}, {"publicKey", pem}},
  };
  EXPECT_EQ(error_of([&] { trusted_update_keys(packaged_config_from(config_)); }),
            "Packaged installer has an invalid update manifest public key.");
  config_["updateManifestKeys"][1]["publicKey"] = pem;
  EXPECT_EQ(error_of([&] { trusted_update_keys(packaged_config_from(config_)); }),
            "Packaged installer has an invalid update manifest key ID.");
}

// Ids at the 64-character limit, with mixed punctuation, and in non-ASCII letters all load, and
// PEM or Base64 key text is trimmed of white space at both ends. Checking the fixture key's
// signature against each entry shows that every id maps to its own entry's key.
TEST_F(TrustConfig, KeysMapIdsToTheirOwnKeys) {
  Ed25519PrivateKey other = Ed25519PrivateKey::generate();
  std::string long_id(64, 'k');
  std::string cyrillic;  // 64 characters, 128 bytes
  // Each two-byte sequence counts as one character, so the 128-byte id still meets the
  // 64-character limit.
  for (int i = 0; i < 64; ++i) cyrillic += "\xd0\xba";
  config_["updateManifestKeys"] = {
      {{"keyId", long_id}, {"publicKey", "\n  " + key_.public_key().pem() + "\n\n"}},
      {{"keyId", "Release_2.v-1"}, {"publicKey", " \r\n" + base64_der(other) + "\n"}},
      {{"keyId", cyrillic}, {"publicKey", base64_der(key_)}},
  };
  auto keys = trusted_update_keys(packaged_config_from(config_));
  // ASSERT stops the test here when an entry is missing, before the lookups.
  ASSERT_EQ(keys.size(), 3u);
  std::string sig = key_.sign("manifest");
  EXPECT_TRUE(keys.at(long_id).verify("manifest", sig));
  EXPECT_TRUE(keys.at(cyrillic).verify("manifest", sig));
  // This id holds the other key, so the fixture key's signature must fail against it.
  EXPECT_FALSE(keys.at("Release_2.v-1").verify("manifest", sig));
  EXPECT_TRUE(keys.at("Release_2.v-1").verify("manifest", other.sign("manifest")));
}

// Letters and numbers of every Unicode category listed pass. Marks, symbols, white space and other
// punctuation fail, as do truncated UTF-8, an encoded surrogate and an embedded NUL.
TEST(KeyId, Alphabet) {
  const std::pair<std::string, bool> cases[] = {
      {"release-1", true},
      {"a.b_c-D9", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"\xc3\xa9t\xc3\xa9", true},  // Latin letters with accents (Ll)
      {"\xe9\x8d\xb5", true},       // CJK ideograph (Lo)
      {"\xd9\xa3", true},           // Arabic-Indic digit three (Nd)
      {"\xe2\x85\xa2", true},       // Roman numeral three (Nl)
      {"\xc2\xbd", true},           // vulgar fraction one half (No)
      {"\xca\xb0", true},           // modifier letter small h (Lm)
      {"\xc7\x85", true},           // Latin capital D with small z caron (Lt)
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"a\tb", false},
      {"a\xcc\x81", false},     // combining acute accent (Mn)
      {"\xe2\x82\xac", false},  // euro sign (Sc)
      {"\xc3", false},          // truncated UTF-8
      {"\xed\xa0\x80", false},  // encoded surrogate
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_key_id(id), valid) << id;
  // 65 three-byte characters (195 bytes) exceed the limit, and dropping one leaves 64 (192 bytes),
  // which passes: the limit counts characters, not bytes.
  std::string cjk;
  for (int i = 0; i < 65; ++i) cjk += "\xe9\x8d\xb5";
  EXPECT_FALSE(is_valid_key_id(cjk));
  EXPECT_TRUE(is_valid_key_id(cjk.substr(3)));
}

// Both encodings load with tabs, CR, LF or spaces at both ends. Refused are empty text, Base64 too
// short to be a key, non-ASCII bytes inside PEM or after Base64, text before the PEM armour, a
// private key's PEM, and the bare key bytes without the SubjectPublicKeyInfo wrapper. Only the EC
// key gets the not-Ed25519 message.
TEST(LoadUpdatePublicKey, Encodings) {
  Ed25519PrivateKey key = Ed25519PrivateKey::generate();
  std::string pem = key.public_key().pem();
  std::string b64 = base64_der(key);
  std::string sig = key.sign("m");
  for (const std::string& text : {pem, "\t " + pem + "\r\n", b64, "\n" + b64 + "  \n"}) {
    EXPECT_TRUE(load_update_public_key(text).verify("m", sig)) << text;
  }
  std::string non_ascii_pem = pem;
  // Puts non-ASCII bytes inside the otherwise valid PEM.
  non_ascii_pem.insert(40, "\xc3\xa9");
  const std::string INVALID = "Packaged installer has an invalid update manifest public key.";
  const std::pair<std::string, std::string> refused[] = {
      {"", INVALID},
      {"AAAA", INVALID},
      {non_ascii_pem, INVALID},
      {b64 + "\xc3\xa9", INVALID},
      {"prefix " + pem, INVALID},
      {Ed25519PrivateKey::generate().pem(), INVALID},
      {util::base64_encode(key.public_key().raw()), INVALID},
      {util::base64_encode(ec_public_key_der()),
       "Packaged installer update manifest key is not Ed25519."},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(error_of([&] { load_update_public_key(text); }), message) << text;
  }
}

}  // namespace
}  // namespace palvorn::config
