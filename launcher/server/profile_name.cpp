/*
 * Checks and reshapes profile names as UTF-8. percent_decode_utf8 checks the decoded bytes itself,
 * using the lead byte to find each sequence's length and the allowed range of its second byte.
 * sanitize_profile_name works on code points decoded by utf8proc: it trims and filters them, then
 * re-encodes the ones it keeps. encode_script_name works byte by byte, so a multi-byte character
 * comes out as one "%XX" per byte.
 */
#include "launcher/server/profile_name.h"

#include <utf8proc.h>

#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/util/url.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

// U+FFFD in UTF-8, appended once for each invalid sequence.
constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte after lead `b`, and the sequence length; 0 for a byte
// that cannot begin a sequence.
int sequence_length(unsigned char b, unsigned char& low, unsigned char& high) {
  low = 0x80;
  high = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  // Narrowing the second byte rejects overlong forms after E0 and F0, UTF-16 surrogates after ED,
  // and code points past U+10FFFF after F4; leads 0x80 to 0xC1 and 0xF5 and above fall through to
  // 0.
  if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
    return 4;
  }
  return 0;
}

// Counts 0x09 to 0x0D, 0x1C to 0x20, U+0085 and every code point in the Unicode space, line or
// paragraph separator categories.
bool white_space(utf8proc_int32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85) return true;
  auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

std::vector<utf8proc_int32_t> code_points(std::string_view utf8) {
  std::vector<utf8proc_int32_t> out;
  auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0xFFFD;
    utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
    // An invalid or cut-short sequence gives one U+FFFD and advances a single byte, so every byte
    // is consumed and the loop ends.
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    out.push_back(cp);
    bytes += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  // utf8proc_encode_char returns how many bytes it wrote into buf.
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string percent_decode_utf8(std::string_view text) {
  const std::string bytes = util::percent_decode(text);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    unsigned char low = 0, high = 0;
    const int length = sequence_length(lead, low, high);
    if (length == 1) {
      out.push_back(bytes[i++]);
      continue;
    }
    if (length == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one replacement.
    std::size_t j = i + 1;
    // The loop stops on the first byte that doesn't fit and leaves j on it, so that byte is read
    // again as a possible lead: for E2 82 'b', j stops at 'b', the two bytes become one U+FFFD,
    // and 'b' is kept.
    for (int k = 1; k < length && j < bytes.size(); ++k, ++j) {
      const auto b = static_cast<unsigned char>(bytes[j]);
      if (k == 1 ? (b < low || b > high) : !continuation(b)) break;
    }
    if (j - i == static_cast<std::size_t>(length)) {
      out.append(bytes, i, j - i);
    } else {
      out += REPLACEMENT;
    }
    i = j;
  }
  return out;
}

std::string sanitize_profile_name(std::string_view name) {
  auto cps = code_points(name);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && white_space(cps[begin])) ++begin;
  while (end > begin && white_space(cps[end - 1])) --end;
  static constexpr char SUFFIX[] = ".json";
  constexpr std::size_t SUFFIX_LENGTH = sizeof(SUFFIX) - 1;
  // The suffix is compared code point by code point against ASCII, so the match is case-sensitive
  // and only one suffix is dropped; the check runs after the white-space trim.
  if (end - begin >= SUFFIX_LENGTH) {
    bool has_suffix = true;
    for (std::size_t k = 0; k < SUFFIX_LENGTH; ++k) {
      if (cps[end - SUFFIX_LENGTH + k] != SUFFIX[k]) has_suffix = false;
    }
    if (has_suffix) end -= SUFFIX_LENGTH;
  }
  std::vector<utf8proc_int32_t> kept;
  for (std::size_t k = begin; k < end; ++k) {
    const auto cp = cps[k];
    kept.push_back((cp == '_' || cp == '-' || util::is_letter_or_number(cp)) ? cp : '-');
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && kept[b] == '-') ++b;
  while (e > b && kept[e - 1] == '-') --e;
  // Truncation comes after the dash trim, so a "-" at the cut stays: 79 letters then " tail" give
  // 84 code points, cut to the 79 letters and one "-".
  if (e - b > MAX_PROFILE_NAME_CODE_POINTS) e = b + MAX_PROFILE_NAME_CODE_POINTS;
  // Input made only of blanks, punctuation or U+FFFD ends here with nothing left.
  if (b == e) throw Error(EMPTY_PROFILE_NAME);
  std::string out;
  for (std::size_t k = b; k < e; ++k) append_utf8(out, kept[k]);
  return out;
}

std::string encode_script_name(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '_' || b == '-';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High nibble first, then low: the bytes C3 A9 give "%C3%A9".
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0xF]);
    }
  }
  return out;
}

}  // namespace palvorn::server
