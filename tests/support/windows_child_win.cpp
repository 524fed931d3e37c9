#include <windows.h>

#include <sstream>

#include "tests/support/windows_child.h"

namespace palvorn::test_support {

std::filesystem::path test_child_program() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path() / "palvorn-test-child.exe";
}

std::vector<std::string> decode_hex_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    lines.push_back(bytes);
  }
  return lines;
}

}  // namespace palvorn::test_support
