/*
 * Pins the exact bytes of each style: keys in insertion order, non-ASCII and control characters
 * escaped, U+FFFD for an invalid byte, and 1.0 written as "1.0" rather than "1".
 */
#include "launcher/util/json_writer.h"

#include <gtest/gtest.h>

namespace palvorn::util {
namespace {

using Json = nlohmann::ordered_json;

TEST(JsonWriter, DefaultStyle) {
  struct Case {
    Json value;
    std::string expected;
  };
  const Case cases[] = {
      {Json::parse(R"({"b": 1, "a": [1, 2, {"c": null}]})"),
       R"({"b": 1, "a": [1, 2, {"c": null}]})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json::parse(R"({"x": {}, "y": []})"), R"({"x": {}, "y": []})"},
      {Json("caf\xc3\xa9"), R"("caf\u00e9")"},
      {Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {Json({{"\xc3\xa9", "v"}}), R"({"\u00e9": "v"})"},
      {Json("quote\" back\\ nl\n tab\t ctl\x01"), R"("quote\" back\\ nl\n tab\t ctl\u0001")"},
      {Json("\xff"), R"("\ufffd")"},
      {Json(1.0), "1.0"},
      {Json(0.25), "0.25"},
      {Json(-3), "-3"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_default(c.value), c.expected);
}

TEST(JsonWriter, IndentedAndCompactStyles) {
  Json value = Json::parse(R"({"a": [1], "\u00e9": {}})");
  EXPECT_EQ(dump_indented(value), "{\n  \"a\": [\n    1\n  ],\n  \"\\u00e9\": {}\n}");
  EXPECT_EQ(dump_compact(value), R"({"a":[1],"\u00e9":{}})");
}

}  // namespace
}  // namespace palvorn::util
