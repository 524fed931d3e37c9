/*
 * Checks the depth measure against texts counted by hand, and parse_json against a bound of 32; a
 * failure prints at most the first 40 characters of the text.
 */
#include "launcher/util/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace palvorn::util {
namespace {

TEST(JsonReader, NestingDepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"1", 0},
      {"\"[[[\"", 0},
      {"{}", 1},
      {"[[], [[]]]", 3},
      {R"({"a": {"b": [1, {"c": 2}]}})", 4},
      {R"(["\"[", "\\", ["x"]])", 2},  // an escaped quote does not end the string
      {std::string(100000, '['), 100000},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(json_nesting_depth(tc.text), tc.depth) << tc.text.substr(0, 40);
  }
}

TEST(JsonReader, ParsesOnlyValidJsonWithinTheDepth) {
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  // A megabyte of "[" is refused by the depth scan before any parsing. "{", a string holding the
  // byte 0xFF and the empty text all pass the scan but fail in the parser.
  struct Case {
    std::string text;
    bool parsed;
  } cases[] = {
      {R"({"title": "PalVorn"})", true},
      {deep32, true},
      {deep33, false},
      {std::string(1 << 20, '['), false},
      {"{", false},
      {"\"\xff\"", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parse_json(tc.text, 32).has_value(), tc.parsed) << tc.text.substr(0, 40);
  }
  EXPECT_EQ(parse_json(R"({"a": [1, 2]})", 2)->dump(), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace palvorn::util
