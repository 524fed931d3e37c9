/*
 * Checks controller_origin and build_injection_expression by searching the built JavaScript for
 * exact snippets, so changing the template text around a placeholder breaks these tests. Values
 * must arrive as escaped JSON literals, the output must be pure ASCII with no placeholder left,
 * and the dev flag must switch the script path, result text and production flag.
 */
#include <gtest/gtest.h>

#include <regex>

#include "launcher/injection/injection.h"

namespace palvorn::injection {
namespace {

TEST(InjectionExpressionTest, ControllerOriginCarriesTheSecretOnlyWhenGiven) {
  EXPECT_EQ(controller_origin(3100, ""), "http://localhost:3100");
  EXPECT_EQ(controller_origin(41234, "abc_-9"), "http://localhost:41234/abc_-9");
}

TEST(InjectionExpressionTest, ValuesAreWrittenAsEscapedJsonLiterals) {
  const std::string e =
      build_injection_expression(4100, false, "s3cr\"t", "ab\u00e9", "1.0.0-\u00fc");
  // The secret's quote appears escaped, and one origin fills both the local constant and the
  // window global.
  EXPECT_NE(e.find("const origin = \"http://localhost:4100/s3cr\\\"t\";"), std::string::npos);
  EXPECT_NE(e.find("window.__PALVORN_SERVER_ORIGIN__ = \"http://localhost:4100/s3cr\\\"t\";"),
            std::string::npos);
  EXPECT_NE(e.find("const expectedHash = \"ab\\u00e9\";"), std::string::npos);
  EXPECT_NE(e.find("window.__PALVORN_VERSION__ = \"1.0.0-\\u00fc\";"), std::string::npos);
  EXPECT_NE(e.find("return \"Minibia game page is blocked or insecure\";"), std::string::npos);
  // Only ASCII reaches the page, and no placeholder is left behind.
  for (unsigned char c : e) EXPECT_LT(c, 0x80);
  // A PALVORN_ name preceded by an identifier character, as inside __PALVORN_VERSION__, is
  // allowed; only a standalone name counts as a placeholder left behind.
  EXPECT_FALSE(std::regex_search(e, std::regex("(^|[^_A-Za-z0-9])PALVORN_[A-Z_]+")));
}

TEST(InjectionExpressionTest, ModeDecidesScriptPathResultAndReadyFlag) {
  struct Case {
    bool dev;
    const char* script;
    const char* result;
    const char* production;
  };
  for (const Case& c :
       {Case{false, "/palvorn.production.js?t=", "Palvorn minified production bundle injected",
             "const production = true;"},
        Case{true, "/loader.js?t=", "Palvorn dev hot-reload loader injected",
             "const production = false;"}}) {
    const std::string e = build_injection_expression(3100, c.dev, "", "", "0.0.0");
    EXPECT_NE(e.find(c.script), std::string::npos) << c.dev;
    EXPECT_NE(e.find(std::string("return \"") + c.result + "\";"), std::string::npos) << c.dev;
    EXPECT_NE(e.find(c.production), std::string::npos) << c.dev;
    // The expression must start with the async arrow and end with its call, with no trailing white
    // space.
    EXPECT_EQ(e.rfind("(async () => {", 0), 0u) << "an immediately invoked arrow function";
    EXPECT_EQ(e.substr(e.size() - 4), "})()");
  }
}

}  // namespace
}  // namespace palvorn::injection
