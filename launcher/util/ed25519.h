// Ed25519 public and private keys on the system's cryptographic library. Public keys verify the
// signature of the update manifest; private keys exist for the release tools and for tests,
// which make their keys at run time. Key objects are immutable after loading, cheap to copy
// (they share one library key) and safe to use from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::util {

// Why a key text could not be loaded.
enum class KeyLoadError {
  INVALID,      // not ASCII, bad armour, or bytes that do not hold a key
  NOT_ED25519,  // a valid key of another algorithm (or one the library does not support)
};

class Ed25519PublicKey {
 public:
  // Reads a PEM-armoured SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----").
  static std::optional<Ed25519PublicKey> from_pem(std::string_view pem, KeyLoadError* error);
  // Reads a DER SubjectPublicKeyInfo; trailing bytes after the structure are refused.
  static std::optional<Ed25519PublicKey> from_der(std::string_view der, KeyLoadError* error);
  // From the 32 raw key bytes; nullopt for any other length.
  static std::optional<Ed25519PublicKey> from_raw(std::string_view raw);

  // One-shot verification over exactly these bytes. False on a bad or malformed signature;
  // never throws.
  bool verify(std::string_view message, std::string_view signature) const;

  std::string raw() const;  // the 32 raw bytes
  std::string der() const;  // DER SubjectPublicKeyInfo
  std::string pem() const;  // PEM SubjectPublicKeyInfo, ending with a line break

 private:
  explicit Ed25519PublicKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // EVP_PKEY, freed with the last copy
};

class Ed25519PrivateKey {
 public:
  // A fresh key from the cryptographic random source.
  static Ed25519PrivateKey generate();
  // Reads a PEM PKCS#8 private key (the "PRIVATE KEY" armour); nullopt when it is not an
  // unencrypted Ed25519 private key.
  static std::optional<Ed25519PrivateKey> from_pem(std::string_view pem);

  // The 64-byte signature of exactly these bytes.
  std::string sign(std::string_view message) const;
  Ed25519PublicKey public_key() const;
  // PEM PKCS#8. A secret: never log or print it; write it only to owner-only files.
  std::string pem() const;

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;
};

// False when the cryptographic library offers no Ed25519 support.
bool ed25519_supported();

}  // namespace palvorn::util
