/*
 * Locates palvorn-test-child.exe in the folder of the running test executable, whose path
 * GetModuleFileNameW supplies.
 */
#include <windows.h>

#include "tests/support/windows_child.h"

namespace palvorn::test_support {

std::filesystem::path test_child_program() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(std::wstring(path, n)).parent_path() / "palvorn-test-child.exe";
}

}  // namespace palvorn::test_support
