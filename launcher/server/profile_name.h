// Profile names as the page sends them, turned into the controller API's script names: the
// profile routes decode the name, sanitize it to Unicode letters and digits, "_" and "-", and
// percent-encode it again for the script path.
#pragma once

#include <string>
#include <string_view>

namespace palvorn::server {

inline constexpr std::size_t MAX_PROFILE_NAME_CODE_POINTS = 80;
inline constexpr char EMPTY_PROFILE_NAME[] = "Profile name can't be empty.";

// Percent-decodes (a "%" without two hex digits stays as written; "+" stays "+") and reads the
// bytes as UTF-8, each maximal invalid sequence becoming U+FFFD. The result is valid UTF-8.
std::string percent_decode_utf8(std::string_view text);

// Trims white space, drops one trailing ".json", turns every character other than a Unicode
// letter or digit, "_" or "-" into "-", trims "-" at both ends and keeps the first 80 characters.
// `name` must be valid UTF-8. Fails with Error("Profile name can't be empty.") when nothing is
// left.
std::string sanitize_profile_name(std::string_view name);

// Every byte other than the ASCII letters, digits, "_" and "-" as "%XX", upper-case hex.
std::string encode_script_name(std::string_view name);

}  // namespace palvorn::server
