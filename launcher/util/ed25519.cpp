/*
 * Ed25519 keys over OpenSSL's EVP_PKEY, each held in a shared_ptr<void> whose deleter calls
 * EVP_PKEY_free, so copies share one library key. Loaders parse PEM, DER or raw bytes and then
 * check the key's base id. verify and sign use one-shot EVP calls with a null digest, and the
 * encoders write through memory BIOs or library-allocated DER buffers.
 */
#include "launcher/util/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "launcher/platform/errors.h"

namespace palvorn::util {
namespace {

// The void type keeps EVP_PKEY out of the header; the deleter restores the type before freeing.
std::shared_ptr<void> own(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

EVP_PKEY* raw_key(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// BIO_get_mem_data gives a pointer into the BIO and a length; the text is copied by that length
// before the BIO goes away.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Any byte of 0x80 or above refuses a PEM text before OpenSSL sees it.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Also drops the library's queued errors, so that a refused key never shows up in a later,
// unrelated error report on this thread (a TLS failure, for instance).
std::optional<Ed25519PublicKey> fail(KeyLoadError* error, KeyLoadError why) {
  ERR_clear_error();
  if (error != nullptr) *error = why;
  return std::nullopt;
}

}  // namespace

bool ed25519_supported() {
  // A key context for the algorithm cannot be created when the library lacks Ed25519; the context
  // serves only as a probe and is freed at once.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX_free(ctx);
  return true;
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_pem(std::string_view pem,
                                                           KeyLoadError* error) {
  if (!is_ascii(pem)) return fail(error, KeyLoadError::INVALID);
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // A failed BIO allocation is treated like unreadable armour.
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return fail(error, KeyLoadError::INVALID);
  // owned takes the key before the type check, so the key is freed on the NOT_ED25519 return.
  auto owned = own(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return fail(error, KeyLoadError::NOT_ED25519);
  return Ed25519PublicKey(std::move(owned));
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_der(std::string_view der,
                                                           KeyLoadError* error) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return fail(error, KeyLoadError::INVALID);
  auto owned = own(key);
  // d2i_PUBKEY advances p past what it read. Any shortfall against der.size() means trailing
  // bytes, as with a 44-byte key plus one byte.
  if (static_cast<std::size_t>(p - start) != der.size()) return fail(error, KeyLoadError::INVALID);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return fail(error, KeyLoadError::NOT_ED25519);
  return Ed25519PublicKey(std::move(owned));
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::from_raw(std::string_view raw) {
  if (raw.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (key == nullptr) return std::nullopt;
  return Ed25519PublicKey(own(key));
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // A null digest with the one-shot EVP_DigestVerify is what Ed25519 requires, and a wrong-length
  // signature simply fails. Queued errors are cleared on failure, as in fail.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw_key(key_)) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) ERR_clear_error();
  return ok;
}

std::string Ed25519PublicKey::raw() const {
  std::string out(32, '\0');
  // len carries the buffer size in and the written size out; resize trims to what the library
  // reported.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(raw_key(key_), reinterpret_cast<unsigned char*>(out.data()),
                                  &len) != 1) {
    throw std::runtime_error("cannot read the raw public key");
  }
  out.resize(len);
  return out;
}

std::string Ed25519PublicKey::der() const {
  unsigned char* buf = nullptr;
  // With buf null, i2d_PUBKEY allocates the output itself; it is freed with OPENSSL_free after
  // copying.
  int len = i2d_PUBKEY(raw_key(key_), &buf);
  if (len <= 0) throw std::runtime_error("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::string Ed25519PublicKey::pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), raw_key(key_)) != 1) {
    throw std::runtime_error("cannot encode the public key");
  }
  return bio_text(bio.get());
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw Error("Could not generate an Ed25519 key.");
  return Ed25519PrivateKey(own(key));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::from_pem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An empty pass phrase callback: an encrypted key fails instead of prompting.
  auto no_pass = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass, nullptr) : nullptr;
  if (key == nullptr) {
    // Drops the errors queued by a refused or encrypted key.
    ERR_clear_error();
    return std::nullopt;
  }
  auto owned = own(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  return Ed25519PrivateKey(std::move(owned));
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 64 bytes is the Ed25519 signature size; len is still trimmed to the written size.
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, raw_key(key_)) == 1 &&
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // The context is freed before the result is checked, so a failure throws without keeping it.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw Error("Could not sign with the Ed25519 key.");
  sig.resize(len);
  return sig;
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(raw_key(key_), reinterpret_cast<unsigned char*>(raw.data()),
                                  &len) != 1) {
    throw std::runtime_error("cannot read the public key");
  }
  // The public half becomes a separate key object, rebuilt from its 32 raw bytes through from_raw.
  return *Ed25519PublicKey::from_raw(raw);
}

std::string Ed25519PrivateKey::pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and pass phrase write the key unencrypted, which from_pem needs to read it back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), raw_key(key_), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    throw std::runtime_error("cannot encode the private key");
  }
  return bio_text(bio.get());
}

}  // namespace palvorn::util
