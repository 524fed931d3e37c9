/*
 * Tests the Ed25519 keys: an RFC 8032 vector, signing and verifying, round trips of every
 * encoding, and the loaders' refusals with their KeyLoadError. Apart from the RFC vector, every
 * key is made at run time. A P-256 key gives a valid key of another algorithm for the loaders to
 * refuse.
 */
#include "launcher/util/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "launcher/util/digest.h"

namespace palvorn::util {
namespace {

// Turns each pair of hex digits into one byte; an odd final digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A P-256 public key made at run time, as PEM and as DER.
struct EcKey {
  std::string pem;
  std::string der;
};

// Writes one generated P-256 key both as PEM through a memory BIO and as DER through i2d_PUBKEY,
// then frees the BIO and the key.
EcKey make_ec_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  EcKey out{std::string(data, static_cast<std::size_t>(len)), ""};
  unsigned char* der = nullptr;
  int der_len = i2d_PUBKEY(key, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(Ed25519, VerifiesTheRfc8032Vector) {
  // RFC 8032, section 7.1, test 2: a one-byte message.
  auto key = Ed25519PublicKey::from_raw(
      unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  ASSERT_TRUE(key);
  std::string sig = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(key->verify("\x72", sig));
  // One changed byte and the empty message must both fail with the same signature.
  EXPECT_FALSE(key->verify("\x73", sig));
  EXPECT_FALSE(key->verify("", sig));
}

TEST(Ed25519, SignsAndVerifiesExactBytes) {
  Ed25519PrivateKey priv = Ed25519PrivateKey::generate();
  Ed25519PublicKey pub = priv.public_key();
  // The 25-byte message holds a NUL, so verify must cover the bytes after it rather than stop at a
  // terminator.
  std::string message("{\"version\": \"1.2.3\"}\0tail", 25);
  std::string sig = priv.sign(message);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(pub.verify(message, sig));

  std::string flipped_sig = sig;
  // XOR with 1 flips the lowest bit of byte 10 of the 64.
  flipped_sig[10] = static_cast<char>(flipped_sig[10] ^ 1);
  struct Case {
    std::string name;
    std::string message;
    std::string signature;
  };
  const Case refused[] = {
      {"changed message", message.substr(0, 24), sig},
      {"appended byte", message + " ", sig},
      {"flipped signature bit", message, flipped_sig},
      {"short signature", message, sig.substr(0, 63)},
      {"long signature", message, sig + "x"},
      {"empty signature", message, ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(pub.verify(c.message, c.signature)) << c.name;
  // Another key's public half must refuse a valid signature.
  EXPECT_FALSE(Ed25519PrivateKey::generate().public_key().verify(message, sig));
}

TEST(Ed25519, PublicKeyEncodingsRoundTrip) {
  Ed25519PrivateKey priv = Ed25519PrivateKey::generate();
  Ed25519PublicKey pub = priv.public_key();
  std::string sig = priv.sign("m");
  KeyLoadError why{};
  auto from_pem = Ed25519PublicKey::from_pem(pub.pem(), &why);
  auto from_der = Ed25519PublicKey::from_der(pub.der(), &why);
  ASSERT_TRUE(from_pem);
  ASSERT_TRUE(from_der);
  EXPECT_TRUE(from_pem->verify("m", sig));
  EXPECT_TRUE(from_der->verify("m", sig));
  EXPECT_EQ(from_der->raw(), pub.raw());
  EXPECT_EQ(pub.raw().size(), 32u);
  // 44 - 32 = 12 bytes of DER structure and algorithm identifier surround the raw key.
  EXPECT_EQ(pub.der().size(), 44u);
  EXPECT_EQ(pub.pem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
}

TEST(Ed25519, PrivateKeyPemRoundTrip) {
  Ed25519PrivateKey priv = Ed25519PrivateKey::generate();
  auto again = Ed25519PrivateKey::from_pem(priv.pem());
  ASSERT_TRUE(again);
  EXPECT_TRUE(priv.public_key().verify("m", again->sign("m")));
  // A public key's PEM must not load as a private key.
  EXPECT_FALSE(Ed25519PrivateKey::from_pem(priv.public_key().pem()));
  EXPECT_FALSE(Ed25519PrivateKey::from_pem("not a key"));
}

TEST(Ed25519, RefusesTextThatHoldsNoEd25519Key) {
  Ed25519PublicKey pub = Ed25519PrivateKey::generate().public_key();
  EcKey ec = make_ec_key();
  std::string pem = pub.pem();
  std::string non_ascii_pem = pem;
  // Two bytes above 0x7F go in at offset 30, three characters into the body after the 27-character
  // header line, so is_ascii refuses the text before parsing.
  non_ascii_pem.insert(30, "\xc3\xa9");
  struct Case {
    std::string name;
    std::string text;
    bool pem;
    KeyLoadError expected;
  };
  // A private key's PEM and bare raw bytes hold no public key structure, so both report INVALID
  // rather than NOT_ED25519.
  const Case cases[] = {
      {"EC key as PEM", ec.pem, true, KeyLoadError::NOT_ED25519},
      {"EC key as DER", ec.der, false, KeyLoadError::NOT_ED25519},
      {"private key PEM", Ed25519PrivateKey::generate().pem(), true, KeyLoadError::INVALID},
      {"armour without body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", true,
       KeyLoadError::INVALID},
      {"non-ASCII in armour", non_ascii_pem, true, KeyLoadError::INVALID},
      {"truncated DER", pub.der().substr(0, 40), false, KeyLoadError::INVALID},
      {"DER with trailing byte", pub.der() + "x", false, KeyLoadError::INVALID},
      {"raw key bytes", pub.raw(), false, KeyLoadError::INVALID},
      {"empty", "", false, KeyLoadError::INVALID},
  };
  for (const auto& c : cases) {
    // why starts at the value other than the expected one, so a row passes only if the loader
    // actually writes the reason.
    KeyLoadError why = KeyLoadError::INVALID;
    if (c.expected == KeyLoadError::INVALID) why = KeyLoadError::NOT_ED25519;
    auto key =
        c.pem ? Ed25519PublicKey::from_pem(c.text, &why) : Ed25519PublicKey::from_der(c.text, &why);
    EXPECT_FALSE(key) << c.name;
    EXPECT_EQ(why, c.expected) << c.name;
  }
  EXPECT_FALSE(Ed25519PublicKey::from_raw("short"));
}

TEST(Ed25519, SupportIsPresent) { EXPECT_TRUE(ed25519_supported()); }

}  // namespace
}  // namespace palvorn::util
