// For the Windows unit tests: where palvorn-test-child.exe is (beside the test binary), and
// the reading of what it reports.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace palvorn::test_support {

// The child program built beside the running test executable.
std::filesystem::path test_child_program();

// The lines of the child's report, each decoded from hexadecimal (an empty line is an empty
// argument); a carriage return before a line feed is dropped.
std::vector<std::string> decode_hex_lines(const std::string& report);

}  // namespace palvorn::test_support
