// palvorn-test-child.exe (tests/windows): where the Windows unit tests find it (beside the test
// binary), and the reading of what it reports, which the Linux tests of the Windows executables
// under Wine share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace palvorn::test_support {

// The child program built beside the running test executable (Windows only).
std::filesystem::path test_child_program();

// The lines of the child's report, each decoded from hexadecimal (an empty line is an empty
// argument); a carriage return before a line feed is dropped.
std::vector<std::string> decode_hex_lines(const std::string& report);

}  // namespace palvorn::test_support
