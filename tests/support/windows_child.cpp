/*
 * Turns the child's hexadecimal report back into bytes, one string per line.
 */
#include "tests/support/windows_child.h"

#include <sstream>

namespace palvorn::test_support {

std::vector<std::string> decode_hex_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string bytes;
    // Digits are read in pairs, and an odd trailing digit is skipped, so "414" gives "A".
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    lines.push_back(bytes);
  }
  return lines;
}

}  // namespace palvorn::test_support
