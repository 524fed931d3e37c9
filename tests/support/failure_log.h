// The diagnostic log entry of a start-up failure report, checked the same way for the Linux and
// the Windows launcher: the time-stamped failure line, the trace section of the failure that was
// caught, and one empty line.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace palvorn::test_support {

// Success when `log` holds exactly one entry, for the failure line "PalVorn could not start:
// {message}" of a failure with `message` caught in `stage` (for example "S0").
::testing::AssertionResult is_one_failure_entry(const std::string& log, const std::string& message,
                                                const std::string& stage);

}  // namespace palvorn::test_support
