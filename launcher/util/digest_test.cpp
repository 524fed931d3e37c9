/*
 * Checks the digest functions against published answers and checks that hashing covers raw bytes,
 * including NULs. It also builds the RFC 6455 accept value from SHA-1 and Base64, compares
 * incremental with one-shot SHA-256, and checks the spent-hasher rule and the random source.
 */
#include "launcher/util/digest.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "launcher/util/base64.h"

namespace palvorn::util {
namespace {

TEST(Digest, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256_raw("abc")), sha256_hex("abc"));
  EXPECT_EQ(to_hex(sha1_raw("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(md5_raw("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha256_raw("abc").size(), 32u);
}

TEST(Digest, HashesBytesNotText) {
  std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Digest, WebSocketAcceptValue) {
  // The handshake answer of RFC 6455, section 1.3.
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(base64_encode(sha1_raw(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Digest, IncrementalHashMatchesOneShot) {
  std::string data;
  // i * 31 wraps through char values, giving 100000 varied bytes. Pieces of 1, 7, 16384 and the
  // whole length split them at different boundaries, with a short last piece for 16384.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  for (std::size_t piece : {1u, 7u, 16384u, 100000u}) {
    Sha256 hasher;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      hasher.update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(hasher.final_hex(), sha256_hex(data)) << piece;
  }
  // A hasher fed nothing must still finish with the empty-input digest.
  Sha256 empty;
  EXPECT_EQ(empty.final_hex(), sha256_hex(""));
}

TEST(Digest, SpentHasherRefusesFurtherUse) {
  Sha256 hasher;
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.final_raw()), sha256_hex("abc"));
  EXPECT_THROW(hasher.update("more"), std::logic_error);
  EXPECT_THROW(hasher.final_hex(), std::logic_error);
  // Moving a spent hasher carries its null state, so the new object refuses use too.
  Sha256 moved = std::move(hasher);
  EXPECT_THROW(moved.update("x"), std::logic_error);
}

TEST(Digest, RandomBytes) {
  EXPECT_EQ(random_bytes(0), "");
  std::string a = random_bytes(32);
  std::string b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws must differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace palvorn::util
