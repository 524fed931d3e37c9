/*
 * ASCII case folding uses one byte-level helper, so every byte outside A to Z passes through
 * unchanged, UTF-8 bytes included. Trimming returns views of the input without copying. The UTF-8
 * check, the peer-text escaper and the category test all rely on utf8proc, stepping one sequence
 * at a time.
 */
#include "launcher/util/strings.h"

#include <utf8proc.h>

namespace palvorn::util {

namespace {

// Subtracting and adding, rather than setting bit 0x20, leaves '@', '[' and the like unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim_start(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  return trim_end(trim_start(text, chars), chars);
}

std::string_view strip_trailing_slashes(std::string_view text) { return trim_end(text, "/"); }

bool is_utf8(std::string_view bytes) {
  // utf8proc_iterate refuses overlong forms, surrogates and values past U+10FFFF.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  auto left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &code_point);
    // An n of 0 or less means the sequence at p is malformed or cut short, and one such spot makes
    // the whole text invalid.
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string peer_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &code_point);
    // On a bad sequence only its first byte is escaped, and the scan resumes at the next byte:
    // "\xC3" followed by "x" gives the text \xC3 and then "x".
    if (n <= 0) {
      out += "\\x";
      out += HEX[*p >> 4];
      out += HEX[*p & 0xF];
      ++p;
      --left;
      continue;
    }
    if (code_point == '\n') {
      // left counts the bytes from this one onward, so left > 1 means more text follows; a final
      // line feed gets no indent, and "x\n" stays "x\n".
      out += left > 1 ? "\n  " : "\n";
    } else if (code_point < 0x20 || code_point == 0x7F) {
      out += "\\x";
      out += HEX[code_point >> 4];
      out += HEX[code_point & 0xF];
    } else if (code_point >= 0x80 && code_point <= 0x9F) {
      out += "\\u00";
      out += HEX[code_point >> 4];
      out += HEX[code_point & 0xF];
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

bool is_letter_or_number(std::int32_t code_point) {
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace palvorn::util
