/*
 * Checks the AppleScript text in portable code without running any process. Table cases cover
 * escaping, and two full statements cover both alert kinds.
 */
#include "launcher/startup/message_box.h"

#include <gtest/gtest.h>

namespace palvorn::startup {
namespace {

TEST(MessageBoxText, AppleScriptEscapingDoublesBackslashesFirstAndKeepsLineBreaks) {
  struct Case {
    const char* text;
    bool message;
    const char* escaped;
  };
  // Backslash-quote, two characters, becomes three backslashes and a quote: the backslash is
  // doubled, then the quote gains its own backslash.
  const Case cases[] = {
      {"plain", false, "plain"},
      {"say \"hi\"", false, "say \\\"hi\\\""},
      {"C:\\Users\\me", true, "C:\\\\Users\\\\me"},
      // The backslash added before a quote is not doubled again.
      {"\\\"", true, "\\\\\\\""},
      {"line one\nline two", true, "line one\\nline two"},
      // Only the message turns line feeds into backslash-n.
      {"title\nrest", false, "title\nrest"},
      {"ends with \\", true, "ends with \\\\"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    // Streaming c.text names the failing case in the report.
    EXPECT_EQ(applescript_escape(c.text, c.message), c.escaped) << c.text;
  }
}

TEST(MessageBoxText, AlertStatementNamesTitleMessageAndKind) {
  // One message exercises all three escapes together, and `true` selects "critical".
  EXPECT_EQ(applescript_alert_statement("PalVorn startup failed",
                                        "PalVorn could not start: \"x\"\n\nsee C:\\log", true),
            "display alert \"PalVorn startup failed\" message \"PalVorn could not start: "
            "\\\"x\\\"\\n\\nsee C:\\\\log\" as critical");
  EXPECT_EQ(applescript_alert_statement("PalVorn is already running", "one line", false),
            "display alert \"PalVorn is already running\" message \"one line\" as "
            "informational");
}

}  // namespace
}  // namespace palvorn::startup
