// Small text helpers that several modules share: ASCII case folding and comparison, for the
// names whose case rules are ASCII-only (HTTP header names, URL schemes and hosts), trimming of
// a given set of ASCII characters, and the strict UTF-8 check for text that arrives from
// outside. None of them depends on the locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace palvorn::util {

// True when `a` and `b` are equal apart from the case of the ASCII letters; every other byte
// must match exactly.
bool iequals(std::string_view a, std::string_view b);

// `text` with the ASCII letters A to Z in lower case and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The white space of the C locale's isspace: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\v\f\r";

// `text` without the bytes of `chars` at its start, at its end, or at both ends. The result
// views `text`.
std::string_view trim_start(std::string_view text, std::string_view chars = ASCII_WHITESPACE);
std::string_view trim_end(std::string_view text, std::string_view chars = ASCII_WHITESPACE);
std::string_view trim(std::string_view text, std::string_view chars = ASCII_WHITESPACE);

// `text` without the '/' characters at its end ("https://a.test//" gives "https://a.test").
std::string_view strip_trailing_slashes(std::string_view text);

// True when `bytes` is well-formed UTF-8: no overlong form, no encoded surrogate, nothing past
// U+10FFFF and no sequence cut short. The empty text is well-formed.
bool is_utf8(std::string_view bytes);

// Text from a peer made fit for a console line or a log entry: every control character other
// than line feed (U+0000 to U+001F, U+007F, and U+0080 to U+009F) is written as "\xHH" or
// "\u00HH", and every byte that is not well-formed UTF-8 as "\xHH", so that the text cannot
// move the cursor, retitle the terminal or overwrite a line. Every line feed but a final one is
// followed by two spaces, so that no line of it can pass for a line of the launcher's own or for
// the start of a new log entry. Text without either is returned unchanged.
std::string peer_text(std::string_view text);

// True when the code point is a Unicode letter (general category Lu, Ll, Lt, Lm or Lo) or number
// (Nd, Nl or No).
bool is_letter_or_number(std::int32_t code_point);

}  // namespace palvorn::util
