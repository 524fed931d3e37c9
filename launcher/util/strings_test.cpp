#include "launcher/util/strings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace palvorn::util
