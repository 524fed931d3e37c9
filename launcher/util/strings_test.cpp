#include "launcher/util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace palvorn::util {
namespace {

TEST(Strings, IequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      // Folding by setting bit 0x20 would wrongly match these pairs.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Non-ASCII letters keep their case: "É" and "é" in UTF-8 differ.
      {"\xC3\x89", "\xC3\xA9", false},
      {std::string_view("a\0b", 3), std::string_view("a\0B", 3), true},  // NUL is one more byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
}

TEST(Strings, AsciiLowerChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("HTTPS://Example.COM:8443/Path"), "https://example.com:8443/path");
  EXPECT_EQ(ascii_lower("@[\\]^_`{|}~ 0-9"), "@[\\]^_`{|}~ 0-9");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(ascii_lower(""), "");
}

TEST(Strings, TrimRemovesOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view start, end, both;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\f\v\n\t ", ASCII_WHITESPACE, "x y\r\f\v\n\t ", " \t\n\v\f\rx y", "x y"},
      {"  ", ASCII_WHITESPACE, "", "", ""},
      {"", ASCII_WHITESPACE, "", "", ""},
      {"a", ASCII_WHITESPACE, "a", "a", "a"},
      // Only the given set: a header blank leaves the line ending and other white space alone.
      {"\t v\r\n", " \t", "v\r\n", "\t v\r\n", "v\r\n"},
      {"\r\n", " \t", "\r\n", "\r\n", "\r\n"},
      // A NUL and a non-breaking space (U+00A0 in UTF-8) are not ASCII white space.
      {std::string_view(" \0 ", 3), ASCII_WHITESPACE, std::string_view("\0 ", 2),
       std::string_view(" \0", 2), std::string_view("\0", 1)},
      {"\xC2\xA0x", ASCII_WHITESPACE, "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_start(c.text, c.chars), c.start);
    EXPECT_EQ(trim_end(c.text, c.chars), c.end);
    EXPECT_EQ(trim(c.text, c.chars), c.both);
  }
  EXPECT_EQ(trim(" \tx\n"), "x");  // the default set is ASCII white space
}

TEST(Strings, StripTrailingSlashesKeepsTheRest) {
  EXPECT_EQ(strip_trailing_slashes("https://api.test/v1///"), "https://api.test/v1");
  EXPECT_EQ(strip_trailing_slashes("/a/b"), "/a/b");
  EXPECT_EQ(strip_trailing_slashes("//"), "");
  EXPECT_EQ(strip_trailing_slashes("a/ "), "a/ ");
}

TEST(Strings, IsUtf8AcceptsOnlyWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"caf\xC3\xA9", true},                                 // two bytes
      {"\xE2\x82\xAC", true},                                // three bytes
      {"\xF0\x9F\x98\x80", true},                            // four bytes
      {"\xF4\x8F\xBF\xBF", true},                            // U+10FFFF, the last code point
      {"\xEF\xBB\xBF{}", true},                              // a byte-order mark is well-formed
      {std::string("a\0b", 3), true},                        // NUL is a code point
      {"\xC0\xAF", false},                                   // overlong "/"
      {"\xE0\x80\xAF", false},                               // overlong in three bytes
      {"\xF0\x80\x80\xAF", false},                           // overlong in four bytes
      {"\xED\xA0\x80", false},                               // encoded surrogate
      {"\xF4\x90\x80\x80", false},                           // past U+10FFFF
      {"\xC3", false},                                       // cut short at the end
      {"\xE2\x82", false},                                   // cut short at the end
      {"\xE2\x82 x", false},                                 // cut short before more text
      {"\x80", false},                                       // a lone continuation byte
      {"\xFF", false},                                       // never valid
      {"\xF8\x88\x80\x80\x80", false},                       // five-byte form
      {"{\"a\": \"caf\xC3\xA9\", \"b\": \"\xC3\"}", false},  // one bad sequence is enough
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

// A page's exception text, say, that tries to retitle the terminal, overwrite a line or start a
// log entry of its own.
TEST(Strings, PeerTextCannotSteerTheTerminalOrForgeALine) {
  struct Case {
    std::string name, text, expected;
  };
  const std::vector<Case> cases = {
      {"plain text stays", "caf\xC3\xA9 \\x1B \"ok\"", "caf\xC3\xA9 \\x1B \"ok\""},
      {"a terminal title", "\x1B]0;owned\x07x", "\\x1B]0;owned\\x07x"},
      {"a carriage return and a tab", "a\rb\tc", "a\\x0Db\\x09c"},
      {"a null and delete", std::string("a\0b\x7F", 4), "a\\x00b\\x7F"},
      {"an eight-bit control sequence introducer",
       "a\xC2\x9B"
       "2J",
       "a\\u009B2J"},
      {"bytes that are not UTF-8", "a\x9B\xFF\xC3", "a\\x9B\\xFF\\xC3"},
      {"a line that passes for the launcher's", "x\nPalVorn running 9.9.9.",
       "x\n  PalVorn running 9.9.9."},
      {"a forged log entry", "x\n\n[2026-01-01T00:00:00Z] PalVorn could not start: y",
       "x\n  \n  [2026-01-01T00:00:00Z] PalVorn could not start: y"},
      {"a final line feed", "x\n", "x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_text(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace palvorn::util
