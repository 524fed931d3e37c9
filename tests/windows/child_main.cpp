// palvorn-test-child.exe: a small Windows program that the Windows unit tests start to see
// what a child process receives. Its first argument chooses what it reports on standard output:
//   args ...        each later argument, as CommandLineToArgvW parses the command line, in
//                   hexadecimal UTF-8, one per line
//   sleep SECONDS   nothing; ends after that long
//   handle VALUE    "open" when the handle with that decimal value exists in this process,
//                   else "closed"
//   env NAME=VALUE ... -- PROGRAM ARGS...
//                   sets the variables (an empty VALUE removes one), starts PROGRAM with ARGS
//                   and this program's standard handles, waits for it and ends with its exit
//                   status. PROGRAM runs in a job that ends with this process, so a kill of
//                   this program ends PROGRAM and what it started.
//   box TITLE SECONDS
//                   waits up to SECONDS for a message box titled TITLE, writes its text in
//                   hexadecimal UTF-8 on one line, presses its OK button and ends with 0; ends
//                   with 1 when no such box appeared.
// Copied under the name powershell.exe it stands in for PowerShell: it writes all its
// arguments (hexadecimal UTF-8, one per line) to the file named by PALVORN_TEST_RECORD and ends.
// Copied under the name chrome.exe it stands in for the browser: it writes its command line
// (the program and every argument, hexadecimal UTF-8, one per line) to the file named by
// PALVORN_TEST_BROWSER_RECORD, starts the Unix program named by PALVORN_TEST_BROWSER (a Windows
// path) with the same arguments, the profile folder of --user-data-dir translated to its Unix
// path, and stays alive while the port of --remote-debugging-port answers.
// <shellapi.h> needs the types of <windows.h> first.
// clang-format off
#include <winsock2.h>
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

// The lower-case file name of this executable ("chrome.exe" for the stand-in browser).
std::wstring own_file_name() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

std::wstring env_or_empty(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return {};
  return std::wstring(value.data(), n);
}

// One argument quoted by the C runtime's rules, so that the child's argv holds it exactly.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (const auto& arg : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoted(arg);
  }
  return line;
}

// env NAME=VALUE ... -- PROGRAM ARGS...: Wine replaces some variables (LOCALAPPDATA, APPDATA,
// USERPROFILE, TEMP, TMP) that come from Linux, but keeps what a Windows parent sets.
int run_with_environment(const std::vector<std::wstring>& args) {
  std::size_t i = 2;
  for (; i < args.size() && args[i] != L"--"; ++i) {
    const std::size_t eq = args[i].find(L'=');
    if (eq == std::wstring::npos || eq == 0) return 2;
    const std::wstring value = args[i].substr(eq + 1);
    SetEnvironmentVariableW(args[i].substr(0, eq).c_str(), value.empty() ? nullptr : value.c_str());
  }
  if (i + 1 >= args.size()) return 2;
  const std::vector<std::wstring> argv(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                       args.end());
  // The job ends the program and its descendants when this process ends in any way.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job ||
      !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return 5;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring line = command_line(argv);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "palvorn-test-child: cannot start %s (error %lu)\n", utf8(argv[0]).c_str(),
                 GetLastError());
    return 6;
  }
  AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(info.hProcess, &status);
  return static_cast<int>(status);
}

// box TITLE SECONDS: the message box is another process's window in the same Wine desktop.
int read_message_box(const std::vector<std::wstring>& args) {
  if (args.size() != 4) return 2;
  const DWORD deadline =
      GetTickCount() + static_cast<DWORD>(std::wcstoul(args[3].c_str(), nullptr, 10) * 1000);
  HWND box = nullptr;
  while ((box = FindWindowW(L"#32770", args[2].c_str())) == nullptr) {
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) return 1;
    Sleep(50);
  }
  // The message is the static control with the id that MessageBoxW gives it.
  std::vector<wchar_t> text(8192);
  const UINT n = GetDlgItemTextW(box, 0xFFFF, text.data(), static_cast<int>(text.size()));
  std::printf("%s\n", hex(utf8(std::wstring(text.data(), n))).c_str());
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  return 0;
}

// The Unix path of a Windows path, through Wine's own call (kernel32 exports it under Wine).
std::wstring unix_path(const std::wstring& windows_path) {
  using Call = char* (*)(const wchar_t*);
  const auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (call == nullptr) return windows_path;
  char* path = call(windows_path.c_str());
  if (path == nullptr) return windows_path;
  const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path, -1, out.data(), n);
  HeapFree(GetProcessHeap(), 0, path);
  return out;
}

bool port_answers(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return ok;
}

// The stand-in browser. Wine starts a Unix program without a process handle that lasts, so
// the launcher would take the browser for ended: this process stays while the browser's debug
// port answers, and ends when it stops.
int stand_in_browser(const std::vector<std::wstring>& args) {
  const std::wstring record = env_or_empty(L"PALVORN_TEST_BROWSER_RECORD");
  const std::wstring browser = env_or_empty(L"PALVORN_TEST_BROWSER");
  if (record.empty() || browser.empty()) return 3;
  {
    std::ofstream out(std::filesystem::path(record), std::ios::binary);
    for (const auto& arg : args) out << hex(utf8(arg)) << "\n";
    if (!out) return 4;
  }
  const std::wstring profile_option = L"--user-data-dir=";
  const std::wstring port_option = L"--remote-debugging-port=";
  std::vector<std::wstring> argv = {browser};
  unsigned short port = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::wstring arg = args[i];
    if (arg.rfind(profile_option, 0) == 0) {
      arg = profile_option + unix_path(arg.substr(profile_option.size()));
    } else if (arg.rfind(port_option, 0) == 0) {
      port = static_cast<unsigned short>(
          std::wcstoul(arg.substr(port_option.size()).c_str(), nullptr, 10));
    }
    argv.push_back(arg);
  }
  std::wstring line = command_line(argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(browser.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return 6;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  WSADATA wsa;
  if (port == 0 || WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 7;
  for (int i = 0; i < 600 && !port_answers(port); ++i) Sleep(50);
  while (port_answers(port)) Sleep(500);
  return 0;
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
  if (own_file_name() == L"chrome.exe") return stand_in_browser(args);
  if (args.size() >= 2 && args[1] == L"env") return run_with_environment(args);
  if (args.size() >= 2 && args[1] == L"box") return read_message_box(args);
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
