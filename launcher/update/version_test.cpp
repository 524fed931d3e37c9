/*
 * Table-driven tests of parse_version. One table gives pairs of texts and the ordering their
 * parsed Versions must have. The other gives texts that must throw Error with an exact message.
 */
#include "launcher/update/version.h"

#include <gtest/gtest.h>

#include "launcher/platform/errors.h"

namespace palvorn::update {
namespace {

TEST(ParseVersionTest, ComparesNumericallyWithoutLimit) {
  struct Case {
    std::string left;
    std::string right;
    std::strong_ordering expected;
  };
  // Rows show missing parts counting as zeros and the "-" suffix ignored, even when it holds more
  // dashes. They also show leading zeros dropped, numeric order ("1.10" above "1.9") and parts
  // past 64 bits, "18446744073709551616" being one above the largest uint64_t.
  const Case cases[] = {
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.2", "1.2.0.0", std::strong_ordering::equal},
      {"1.2.3-beta", "1.2.3", std::strong_ordering::equal},
      {"1.2.3-rc-1", "1.2.3-rc-2", std::strong_ordering::equal},
      {"01.2", "1.2", std::strong_ordering::equal},
      {"1.10", "1.9", std::strong_ordering::greater},
      {"2", "1.99.99.99", std::strong_ordering::greater},
      {"0.0.0", "0.0.0.1", std::strong_ordering::less},
      {"99999999999999999999999.1", "99999999999999999999998.9", std::strong_ordering::greater},
      {"18446744073709551616", "18446744073709551615", std::strong_ordering::greater},
      {"000000000000000000000001", "1", std::strong_ordering::equal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_version(c.left) <=> parse_version(c.right), c.expected)
        << c.left << " vs " << c.right;
  }
}

TEST(ParseVersionTest, RefusesTextOutsideTheVersionForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3.4.5", "Invalid PalVorn version: 1.2.3.4.5"},
      {"1.2a", "Invalid PalVorn version: 1.2a"},
      {"1..2", "Invalid PalVorn version: 1..2"},
      {"1.", "Invalid PalVorn version: 1."},
      {".1", "Invalid PalVorn version: .1"},
      {"v1.2", "Invalid PalVorn version: v1.2"},
      {" 1.2", "Invalid PalVorn version:  1.2"},
      {"-beta", "Invalid PalVorn version: -beta"},
      {"+1.2", "Invalid PalVorn version: +1.2"},
      {"\xD9\xA1.\xD9\xA2", "Invalid PalVorn version: \xD9\xA1.\xD9\xA2"},  // Arabic-Indic digits
      {"", "Invalid PalVorn version: empty"},
  };
  for (const auto& [text, message] : cases) {
    // ADD_FAILURE records an accepted text without stopping the loop. The message must match
    // verbatim, keeping the leading space of " 1.2" and "empty" for empty text.
    try {
      parse_version(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& failure) {
      EXPECT_EQ(std::string(failure.what()), message);
    }
  }
}

}  // namespace
}  // namespace palvorn::update
