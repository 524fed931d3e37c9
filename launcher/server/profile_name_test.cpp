/*
 * Checks the three functions against tables of inputs and expected outputs, labelling each failure
 * with its input, and checks the names that must fail as empty.
 */
#include "launcher/server/profile_name.h"

#include <gtest/gtest.h>

#include "launcher/platform/errors.h"

namespace palvorn::server {
namespace {

TEST(ProfileName, PercentDecodingReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  // For "%ED%A0%80", ED allows a second byte only up to 0x9F, so ED, A0 and 80 each become one
  // replacement.
  const std::vector<Case> cases = {
      {"My%20Profile", "My Profile"},
      {"a+b", "a+b"},
      {"Caf%C3%A9", "Caf\xC3\xA9"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"x%FFy", "x\xEF\xBF\xBDy"},
      // A sequence cut short is one replacement; a bad second byte leaves the lead alone.
      {"a%E2%82b",
       "a\xEF\xBF\xBD"
       "b"},
      {"%E0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
}

TEST(ProfileName, SanitizeKeepsUnicodeLettersAndDigits) {
  struct Case {
    std::string in, out;
  };
  // "x.json.json" shows that only one suffix is dropped, the inner "." turning into "-"; a leading
  // emoji is not a letter or digit, so it becomes "-" and is trimmed.
  const std::vector<Case> cases = {
      {"My Profile.json", "My-Profile"},
      {"  Tank \t", "Tank"},
      {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // Unicode blanks are trimmed too
      {"x.json.json", "x-json"},
      {"x.JSON", "x-JSON"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"\xD9\xA3-\xE4\xB8\xAD", "\xD9\xA3-\xE4\xB8\xAD"},  // Arabic-Indic digit, a CJK letter
      {"--a_b--", "a_b"},
      {"a.b/c", "a-b-c"},
      {"\xF0\x9F\x98\x80smile", "smile"},
      {std::string(100, 'z'), std::string(80, 'z')},
      // A "-" right at the cut stays.
      {std::string(79, 'q') + " tail", std::string(79, 'q') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_profile_name(c.in), c.out) << c.in;
  // Each of these trims or filters down to nothing, including a lone U+FFFD, which is not a letter
  // or digit.
  for (const std::string empty : {"", "   ", ".json", " - .json", "\xEF\xBF\xBD"}) {
    try {
      sanitize_profile_name(empty);
      // This runs only when no exception was thrown, so a quiet return fails the test without
      // stopping the loop.
      ADD_FAILURE() << "no failure for '" << empty << "'";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Profile name can't be empty.");
    }
  }
}

// Only ASCII letters, digits, "_" and "-" stay as written; each byte of a multi-byte character is
// encoded on its own.
TEST(ProfileName, ScriptNamesAreEncodedInUpperCase) {
  EXPECT_EQ(encode_script_name("Tank_2-b"), "Tank_2-b");
  EXPECT_EQ(encode_script_name("Caf\xC3\xA9"), "Caf%C3%A9");
  EXPECT_EQ(encode_script_name("\xE4\xB8\xAD"), "%E4%B8%AD");
}

}  // namespace
}  // namespace palvorn::server
