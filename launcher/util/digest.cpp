/*
 * Wraps OpenSSL's EVP digest and random calls. one_shot hashes a whole buffer with a chosen
 * algorithm, to_hex renders bytes two hex digits each, and Sha256 keeps an EVP_MD_CTX across
 * update calls until final_raw consumes it. Library failures become std::runtime_error, use after
 * finishing std::logic_error, and a failed random source Error.
 */
#include "launcher/util/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "launcher/platform/errors.h"

namespace palvorn::util {
namespace {

std::string one_shot(const EVP_MD* md, std::string_view data) {
  // EVP_MAX_MD_SIZE fits every algorithm's output; len reports how much was written, e.g. 32 for
  // SHA-256 and 20 for SHA-1.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256_raw(std::string_view data) { return one_shot(EVP_sha256(), data); }
std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }
std::string sha1_raw(std::string_view data) { return one_shot(EVP_sha1(), data); }
std::string md5_raw(std::string_view data) { return one_shot(EVP_md5(), data); }

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 0x0f]);
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // n == 0 skips the library call and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("The system's random source failed.");
  }
  return out;
}

// Keeps OpenSSL types out of the header; its destructor frees the context.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (!state_) throw std::logic_error("Sha256 used after final");
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string Sha256::final_raw() {
  if (!state_) throw std::logic_error("Sha256 used after final");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(state_->ctx, out, &len);
  // The state is released before the result is checked, so the object is spent even when finishing
  // fails. A moved-from object, whose state_ is null, throws the same logic_error.
  state_.reset();
  if (ok != 1) throw std::runtime_error("SHA-256 final failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::final_hex() { return to_hex(final_raw()); }

}  // namespace palvorn::util
