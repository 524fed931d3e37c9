/*
 * Table test of parse_saturating_decimal. Each row pairs a text with its value or nullopt, and
 * SCOPED_TRACE prints the row's text, escaped, on any failure.
 */
#include "launcher/util/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace palvorn::util {
namespace {

constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();

TEST(Decimal, ReadsDigitsBetweenBlanksAndSaturates) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Rows near the uint64_t limit show saturation: the largest value and everything past it read as
  // MOST. "1\0" checks that an embedded NUL is refused rather than ending the text, and "1\r" that
  // only spaces and tabs are trimmed.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {" \t12\t ", 12},
      {"18446744073709551614", MOST - 1},
      {"18446744073709551615", MOST},
      {"18446744073709551616", MOST},  // one past the largest value
      {"18446744073709551625", MOST},
      {"99999999999999999999999999999999999999", MOST},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"twelve", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
      {std::string_view("1\0", 2), std::nullopt},
      {"1\r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(parse_saturating_decimal(c.text), c.value);
  }
}

}  // namespace
}  // namespace palvorn::util
