/*
 * Checks a start-up failure log against one expected entry with a single regular expression;
 * regex_match must cover the whole log, so a second entry, extra text or a missing final blank
 * line fails, and the captured line, message and stage are then compared exactly.
 */
#include "tests/support/failure_log.h"

#include <regex>

namespace palvorn::test_support {

::testing::AssertionResult is_one_failure_entry(const std::string& log, const std::string& message,
                                                const std::string& stage) {
  // Group 1 is the line after the UTC time stamp, 2 the message, 3 the stage; "." stops at
  // newlines, so each group stays on its line, and the failure type is matched but not compared.
  const std::regex entry(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)\n"
      "Failure type: palvorn::[A-Za-z:]+\n"
      "Failure message: (.*)\n"
      "Caught in stage: (.*)\n"
      "\n");
  std::smatch match;
  if (!std::regex_match(log, match, entry)) {
    return ::testing::AssertionFailure() << "not one failure entry:\n" << log;
  }
  // For example the message "no display" must appear as "PalVorn could not start: no display".
  const std::string line = "PalVorn could not start: " + message;
  if (match[1].str() != line || match[2].str() != message || match[3].str() != stage) {
    return ::testing::AssertionFailure()
           << "the entry is for another failure:\n"
           << log << "expected the line \"" << line << "\" in stage " << stage;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace palvorn::test_support
