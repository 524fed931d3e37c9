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
//   credential TARGET
//                   the blob of the generic Credential Manager entry TARGET in hexadecimal on
//                   one line, status 0; status 1 when there is no such entry
// Copied under the name powershell.exe it stands in for PowerShell: it writes all its
// arguments (hexadecimal UTF-8, one per line) to the file named by PALVORN_TEST_RECORD and ends.
// When PALVORN_TEST_SCRIPT_REPORT names a file as well, it then runs the update helper script
// as PowerShell would (see powershell_stand_in below) and writes its exit status there.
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
#include <bcrypt.h>
#include <wincred.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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

// ---- The PowerShell stand-in ----------------------------------------------------------------
//
// It takes the command line that the launcher hands to "powershell.exe" as PowerShell does:
// the options before -File, then the script's path, then the script's named arguments. It binds
// those to the script's own param() block (read from the script file, so that a parameter the
// launcher passes and the script lacks, or the reverse, fails as it would in PowerShell), and
// then does with the files what the script's main block does, step by step, with the same
// console lines. PowerShell itself is not available here; this is what a player's system runs
// in its place.

std::optional<std::wstring> environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(value, n);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A failure of the script: the text that PowerShell's exception message would carry.
struct ScriptError {
  std::string message;
};

// One parameter of the script's param() block.
struct ScriptParameter {
  std::string name;  // as the script writes it
  std::string type;  // "int", "long" or "string", in lower case
  bool mandatory = false;
};

// The parameters declared by the script's leading param( ... ) block, by lower-case name. Each
// declaration has the form [Parameter(Mandatory = $true)][type]$Name, the attribute optional.
std::map<std::string, ScriptParameter> declared_parameters(const std::string& script) {
  if (script.rfind("param(", 0) != 0) throw ScriptError{"The script has no param() block."};
  const std::size_t end = script.find("\n)");
  if (end == std::string::npos) throw ScriptError{"The script's param() block is not closed."};
  const std::string block = script.substr(0, end);
  static const std::regex declaration(R"((\[Parameter\(([^)]*)\)\])?\[(\w+)\]\$(\w+))",
                                      std::regex::icase);
  std::map<std::string, ScriptParameter> parameters;
  for (std::sregex_iterator it(block.begin(), block.end(), declaration), last; it != last; ++it) {
    ScriptParameter p;
    p.name = (*it)[4].str();
    p.type = lower((*it)[3].str());
    p.mandatory = lower((*it)[2].str()).find("mandatory = $true") != std::string::npos;
    parameters[lower((*it)[4].str())] = p;
  }
  return parameters;
}

bool fits(const std::string& type, const std::string& value) {
  if (type != "int" && type != "long") return true;
  std::size_t used = 0;
  try {
    const long long number = std::stoll(value, &used, 10);
    if (used != value.size()) return false;
    return type == "long" || (number >= INT32_MIN && number <= INT32_MAX);
  } catch (const std::exception&) {
    return false;
  }
}

// The script's arguments (after the script path) bound to its parameters, as PowerShell binds
// named arguments: "-Name value", names without regard to case, each once; a mandatory
// parameter must be given and, when it is a string, not empty; numbers must fit their type.
std::map<std::string, std::string> bind_parameters(
    const std::map<std::string, ScriptParameter>& declared, const std::vector<std::string>& given) {
  std::map<std::string, std::string> bound;
  for (std::size_t i = 0; i < given.size(); i += 2) {
    if (given[i].size() < 2 || given[i][0] != '-') {
      throw ScriptError{"A positional parameter cannot be found that accepts argument '" +
                        given[i] + "'."};
    }
    const std::string name = lower(given[i].substr(1));
    const auto found = declared.find(name);
    if (found == declared.end()) {
      throw ScriptError{"A parameter cannot be found that matches parameter name '" +
                        given[i].substr(1) + "'."};
    }
    if (i + 1 >= given.size()) {
      throw ScriptError{"Missing an argument for parameter '" + given[i].substr(1) + "'."};
    }
    if (bound.count(name) != 0) {
      throw ScriptError{"Cannot bind parameter because parameter '" + given[i].substr(1) +
                        "' is specified more than once."};
    }
    const std::string& value = given[i + 1];
    if (!fits(found->second.type, value)) {
      throw ScriptError{"Cannot process argument transformation on parameter '" +
                        given[i].substr(1) + "'. Cannot convert value \"" + value + "\"."};
    }
    if (found->second.mandatory && found->second.type == "string" && value.empty()) {
      throw ScriptError{"Cannot bind argument to parameter '" + given[i].substr(1) +
                        "' because it is an empty string."};
    }
    bound[name] = value;
  }
  for (const auto& [name, parameter] : declared) {
    if (parameter.mandatory && bound.count(name) == 0) {
      throw ScriptError{"Missing mandatory parameter '" + parameter.name + "'."};
    }
  }
  return bound;
}

std::filesystem::path literal_path(const std::string& utf8_text) {
  return std::filesystem::path(std::u8string(utf8_text.begin(), utf8_text.end()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Get-Item's Length: fails as Get-Item does on a missing path.
unsigned long long file_length(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    throw ScriptError{"Cannot find path '" + path_utf8(path) + "' because it does not exist."};
  }
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Get-FileHash -Algorithm SHA256, in lower case.
std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ScriptError{"Cannot find path '" + path_utf8(path) + "' because it does not exist."};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
  std::vector<char> buffer(1 << 16);
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<ULONG>(in.gcount());
    if (got > 0) ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer.data()), got, 0) == 0;
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw ScriptError{"Get-FileHash could not read '" + path_utf8(path) + "'."};
  return hex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Move-Item -Force of one file: replaces the destination, across volumes too.
void move_item(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    throw ScriptError{"Cannot move item '" + path_utf8(from) + "' to '" + path_utf8(to) +
                      "' (error " + std::to_string(GetLastError()) + ")."};
  }
}

// Remove-Item -Force -ErrorAction SilentlyContinue (with -Recurse for a folder).
void remove_item(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Waits until the process ends; a process that cannot be opened ends the wait at once.
void wait_for_process(long long id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return;
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The script's body after param(): the main block, the roll-back, the clean-up, the closing
// lines and the prompt. Returns the exit status.
int run_update_helper(const std::map<std::string, std::string>& p) {
  const auto executable = literal_path(p.at("executablepath"));
  const auto update = literal_path(p.at("updatepath"));
  const auto backup = literal_path(p.at("executablepath") + ".previous");
  const unsigned long long expected_size = std::stoull(p.at("expectedsize"));
  const std::string& expected_sha256 = p.at("expectedsha256");
  bool succeeded = false;
  bool moved_to_backup = false;
  try {
    wait_for_process(std::stoll(p.at("parentprocessid")));
    Sleep(500);
    if (file_length(update) != expected_size) {
      throw ScriptError{"Update size changed before installation."};
    }
    if (file_sha256(update) != expected_sha256) {
      throw ScriptError{"Update hash changed before installation."};
    }
    remove_item(backup);
    move_item(executable, backup);
    moved_to_backup = true;
    move_item(update, executable);
    if (file_length(executable) != expected_size) {
      throw ScriptError{"Installed update size verification failed."};
    }
    if (file_sha256(executable) != expected_sha256) {
      throw ScriptError{"Installed update hash verification failed."};
    }
    remove_item(backup);
    succeeded = true;
  } catch (const ScriptError& error) {
    write_line("WARNING: Update error: " + error.message);
    if (moved_to_backup && GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) {
      remove_item(executable);
      try {
        move_item(backup, executable);
      } catch (const ScriptError& restore) {
        // The clean-up still runs; the script then ends with this error, without its closing
        // lines and prompt.
        remove_item(update);
        remove_item(literal_path(p.at("helperpath")));
        remove_item(literal_path(p.at("updatedirectory")));
        std::fprintf(stderr, "%s\n", restore.message.c_str());
        return 1;
      }
    }
  }
  remove_item(update);
  remove_item(literal_path(p.at("helperpath")));
  remove_item(literal_path(p.at("updatedirectory")));
  if (succeeded) {
    write_line("Version updated to " + p.at("version") + ".");
    write_line("New version installed. Reopen PalVorn to use the new version.");
  } else {
    write_line("Update failed. Download PalVorn manually from Discord.");
  }
  std::fputs("Press Enter to close: ", stdout);
  std::fflush(stdout);
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
  }
  return succeeded ? 0 : 1;
}

// powershell.exe [options] -File SCRIPT [script arguments]: the options that the launcher
// passes (-NoProfile, -ExecutionPolicy with its value) and nothing else are accepted before
// -File, as a check that the command line has PowerShell's shape.
int run_script(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && lower(args[i]) != "-file") {
    const std::string option = lower(args[i]);
    if (option == "-noprofile") {
      ++i;
    } else if (option == "-executionpolicy" && i + 1 < args.size()) {
      i += 2;
    } else {
      write_line("powershell stand-in: unexpected option '" + args[i] + "' before -File");
      return 64;
    }
  }
  if (i + 1 >= args.size()) {
    write_line("powershell stand-in: no script after -File");
    return 64;
  }
  const std::filesystem::path script = literal_path(args[i + 1]);
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    write_line("The argument '" + args[i + 1] + "' to the -File parameter does not exist.");
    return 64;
  }
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  try {
    const auto bound = bind_parameters(declared_parameters(text.str()),
                                       std::vector<std::string>(args.begin() + i + 2, args.end()));
    return run_update_helper(bound);
  } catch (const ScriptError& error) {
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
  }
}

// What "powershell.exe" does here: record the arguments; then, when asked, run the script.
int powershell_stand_in(const std::vector<std::wstring>& args) {
  const auto record = environment(L"PALVORN_TEST_RECORD");
  if (!record) return 3;
  std::vector<std::string> items;
  for (std::size_t i = 1; i < args.size(); ++i) items.push_back(utf8(args[i]));
  {
    std::ofstream out(std::filesystem::path(*record), std::ios::binary);
    for (const auto& item : items) out << hex(item) << "\n";
    if (!out) return 4;
  }
  const auto report = environment(L"PALVORN_TEST_SCRIPT_REPORT");
  if (!report) return 0;
  const int status = run_script(items);
  std::ofstream(std::filesystem::path(*report), std::ios::binary) << "exit " << status << "\n";
  return status;
}

// credential TARGET: what the Credential Manager holds for the entry, read as another program
// of the same user reads it.
int read_credential(const std::wstring& target) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) || credential == nullptr) {
    return 1;
  }
  const std::string blob(reinterpret_cast<const char*>(credential->CredentialBlob),
                         credential->CredentialBlobSize);
  CredFree(credential);
  std::printf("%s\n", hex(blob).c_str());
  return 0;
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
  if (named_powershell()) return powershell_stand_in(args);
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
  if (args.size() == 3 && args[1] == L"credential") return read_credential(args[2]);
  if (args.size() == 3 && args[1] == L"handle") {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(args[2].c_str(), nullptr, 10));
    DWORD flags = 0;
    const bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    std::printf("%s\n", open ? "open" : "closed");
    return 0;
  }
  return 2;
}
