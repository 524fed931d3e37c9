/*
 * Builds one fixed-Huffman deflate block, a literal code per byte, with BitWriter and closes it
 * with the end-of-block code. Unless raw deflate is asked for, it then wraps the block in the gzip
 * header and a trailer holding the CRC-32 and the length, both little-endian.
 */
#include "tests/support/gzip.h"

#include <cstdint>

namespace palvorn::test_support {
namespace {

// Writes bits least significant first, as deflate packs them.
class BitWriter {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (used_ == 0) out_.push_back('\0');
      // used_ is the next free bit of the last byte; a new zero byte is appended whenever it wraps
      // back to 0.
      if ((value >> i) & 1) out_.back() = static_cast<char>(out_.back() | (1 << used_));
      used_ = (used_ + 1) % 8;
    }
  }
  // A Huffman code goes most significant bit first.
  void put_code(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1, 1);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int used_ = 0;
};

std::uint32_t crc32(std::string_view text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : text) {
    crc ^= static_cast<unsigned char>(c);
    // The mask 0u - (crc & 1) is all ones when the low bit is set, so the polynomial is XORed in
    // only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string gzip_literals(std::string_view text, bool raw_deflate) {
  BitWriter bits;
  bits.put(1, 1);  // the final block
  bits.put(1, 2);  // fixed Huffman codes
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: 'A' (65) becomes the 8-bit code 0x71, and byte 200 becomes the 9-bit code 0x1C8.
    if (byte < 144) {
      bits.put_code(0x30 + byte, 8);
    } else {
      bits.put_code(0x190 + (byte - 144), 9);
    }
  }
  bits.put_code(0, 7);  // the end of the block
  std::string deflated = bits.take();
  if (raw_deflate) return deflated;
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += deflated;
  put_le32(out, crc32(text));
  put_le32(out, static_cast<std::uint32_t>(text.size()));
  return out;
}

}  // namespace palvorn::test_support
