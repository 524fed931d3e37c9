/*
 * Table tests for the depth scan and for parse_json: each case gives a text, a bound and the
 * expected verdict, and a failure prints the case's name or the text's start.
 */
#include "launcher/util/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace palvorn::util {
namespace {

// nested(3) gives "[[[]]]", three levels deep.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    bool within;
  };
  // In the escaped-backslash case, "\\" is a complete escape, so the next quote closes the string;
  // the [[]] after it then opens 3 levels against a bound of 2. In the stray-closer case, depth
  // stays at 0 through "]]" and then reaches 3.
  const Case cases[] = {
      {"scalar", "5", 0, true},
      {"at the bound", nested(3), 3, true},
      {"one past the bound", nested(4), 3, false},
      {"objects count", R"({"a":{"b":{"c":{}}}})", 3, false},
      {"siblings do not add up", "[[],[],[[]]]", 3, true},
      {"brackets in strings", R"(["[[[[", "{{{{"])", 1, true},
      {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
      {"escaped backslash ends before the quote", R"(["\\", [[]]])", 2, false},
      {"stray closers never go below zero", "]]" + nested(3), 2, false},
      {"default bound", nested(MAX_JSON_DEPTH), MAX_JSON_DEPTH, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.max_depth), c.within) << c.name;
  }
  // The one-argument form takes MAX_JSON_DEPTH, so a single level more is refused.
  EXPECT_FALSE(json_depth_within(nested(MAX_JSON_DEPTH + 1)));
}

TEST(JsonDepth, ParseTakesOnlyValidJsonWithinTheDepth) {
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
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
