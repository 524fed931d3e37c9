// Message digests and the cryptographic random source. Digests are given as raw bytes or as
// lower-case hexadecimal. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace palvorn::util {

std::string sha256_raw(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha1_raw(std::string_view data);
std::string md5_raw(std::string_view data);

// Lower-case hexadecimal of any bytes.
std::string to_hex(std::string_view bytes);

// `n` bytes from the cryptographic random source (use it for every secret, key and mask).
// Throws Error when the source fails, which never yields weak bytes.
std::string random_bytes(std::size_t n);

// Incremental SHA-256, for data that arrives in pieces (a download written to disk). One
// object per stream; not thread-safe. After final_raw or final_hex the object is spent and
// further calls throw std::logic_error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  std::string final_raw();
  std::string final_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace palvorn::util
