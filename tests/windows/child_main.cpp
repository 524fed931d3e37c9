// palvorn-test-child.exe: a small Windows program that the Windows unit tests start to see
// what a child process receives. Its first argument chooses what it reports on standard output:
//   args ...        each later argument, as CommandLineToArgvW parses the command line, in
//                   hexadecimal UTF-8, one per line
//   sleep SECONDS   nothing; ends after that long
//   handle VALUE    "open" when the handle with that decimal value exists in this process,
//                   else "closed"
// Copied under the name powershell.exe it stands in for PowerShell: it writes all its
// arguments (hexadecimal UTF-8, one per line) to the file named by PALVORN_TEST_RECORD and ends.
// <shellapi.h> needs the types of <windows.h> first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::vector<std::wstring> arguments() {
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; i < count; ++i) out.emplace_back(list[i]);
  LocalFree(list);
  return out;
}

bool named_powershell() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name == L"powershell.exe";
}

}  // namespace

int main() {
  const std::vector<std::wstring> args = arguments();
  if (named_powershell()) {
    wchar_t record[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"PALVORN_TEST_RECORD", record, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 3;
    std::ofstream out(std::filesystem::path(std::wstring(record, n)), std::ios::binary);
    for (std::size_t i = 1; i < args.size(); ++i) out << hex(utf8(args[i])) << "\n";
    return out ? 0 : 4;
  }
  if (args.size() >= 2 && args[1] == L"args") {
    for (std::size_t i = 2; i < args.size(); ++i) std::printf("%s\n", hex(utf8(args[i])).c_str());
    return 0;
  }
  if (args.size() == 3 && args[1] == L"sleep") {
    Sleep(static_cast<DWORD>(std::wcstoul(args[2].c_str(), nullptr, 10) * 1000));
    return 0;
  }
  if (args.size() == 3 && args[1] == L"handle") {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(args[2].c_str(), nullptr, 10));
    DWORD flags = 0;
    const bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    std::printf("%s\n", open ? "open" : "closed");
    return 0;
  }
  return 2;
}
