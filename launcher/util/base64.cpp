/*
 * Base64 over two 64-symbol alphabets, each paired at compile time with a 256-entry reverse table.
 * encode packs 3 bytes into 4 symbols and writes a 1- or 2-byte tail as 2 or 3 symbols;
 * decode_symbols reverses this for unpadded text. The standard decoder checks the length and
 * strips padding before calling it, while the URL-safe one passes the text unchanged.
 */
#include "launcher/util/base64.h"

#include <array>
#include <cstdint>

namespace palvorn::util {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
  Table t{};
  // Every byte starts at -1, so anything outside the alphabet, "=" included, is refused on decode.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table STANDARD_TABLE = make_table(STANDARD);
constexpr Table URL_SAFE_TABLE = make_table(URL_SAFE);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // For "f" (0x66), v = 0x660000 gives "Zg", then "==" when padded.
  uint32_t v = uint8_t(bytes[i]) << 16;
  if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes symbols only (no padding); a length of 1 modulo 4 cannot hold whole bytes.
std::optional<std::string> decode_symbols(std::string_view text, const Table& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int8_t v = table[c];
    if (v < 0) return std::nullopt;
    // acc is never reset. Unsigned wrap loses only high bits, and at most 14 low bits are ever
    // read.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // A byte comes out once 8 bits are held, so 4 symbols give 3 bytes. The 2 or 4 bits left after
    // a 2- or 3-symbol tail are never emitted.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are stripped. A third or an inner one stays in the text and is refused as a
  // symbol, e.g. "Z===" becomes "Z=".
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decode_symbols(text.substr(0, text.size() - padding), STANDARD_TABLE);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_symbols(text, URL_SAFE_TABLE);
}

}  // namespace palvorn::util
