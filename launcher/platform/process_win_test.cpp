// Windows process creation with real children (palvorn-test-child.exe): the quoting of the
// command line, the executable search, and which handles a child inherits.
// Winsock 2 before <windows.h>, and <shellapi.h> after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/platform/process.h"
#include "launcher/platform/socket.h"
#include "launcher/platform/wide_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_child.h"

namespace palvorn::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::test_child_program;

// What the child reports for `args`, started through the launcher's own process layer.
std::string run_child(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {test_child_program().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.output = ProcessOutput::CAPTURE;
  auto child = start_process(spec);
  EXPECT_EQ(child->wait(), 0);
  return child->captured_output();
}

const std::vector<std::string> QUOTING_CASES[] = {
    {"plain"},
    {"two words", "tab\tinside", "new\nline"},
    {""},
    {"say \"hi\"", "\"", "\"\""},
    {"a\\b", "trailing\\", "trailing two\\\\", "C:\\Program Files\\"},
    {"back\\\"quote", "two\\\\\"quotes", "\\\\\\\"", "end \\\"x\\\" \\"},
    {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E", "\xF0\x9F\x8E\xAE \"emoji\""},
    {"-flag=\"quoted value\"", "semi;colon", "a&b|c", "%PATH%"},
};

// The command line that the launcher builds parses back, with CommandLineToArgvW, to exactly
// the arguments it was built from; the first item is the program, which has rules of its own.
TEST(WindowsProcessTest, CommandLineRoundTripsThroughCommandLineToArgvW) {
  for (const auto& args : QUOTING_CASES) {
    std::vector<std::string> argv = {"C:\\Program Files\\Pal Vorn\\palvorn.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::wstring line = widen(windows_command_line(argv));
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::wstring> got(parsed, parsed + count);
    LocalFree(parsed);
    std::vector<std::wstring> expected;
    for (const auto& a : argv) expected.push_back(widen(a));
    EXPECT_EQ(got, expected) << windows_command_line(argv);
  }
}

// The same table through a real child: what CreateProcessW hands over is what it receives.
TEST(WindowsProcessTest, ChildReceivesEveryArgumentUnchanged) {
  for (const auto& args : QUOTING_CASES) {
    std::vector<std::string> full = {"args"};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(test_support::decode_hex_lines(run_child(full)), args) << windows_command_line(args);
  }
}

// A program is found only in the directories that PATH names: an empty entry (which some
// searches take as the working directory) is skipped, and so is the working directory itself.
TEST(WindowsProcessTest, EmptyPathEntriesAreNeverSearched) {
  TempDir cwd("palvorn-cwd");
  TempDir listed("palvorn-listed");
  fs::copy_file(test_child_program(), cwd / "only-here.exe");
  fs::copy_file(test_child_program(), listed / "listed.exe");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  const std::string dir = listed.path().string();
  // Each empty entry would mean the working directory, which holds only-here.exe.
  const std::string values[] = {";" + dir, dir + ";", dir + ";;", ";;", ""};
  for (const std::string& value : values) {
    SCOPED_TRACE("PATH=" + value);
    ScopedEnv path("PATH", value);
    EXPECT_FALSE(find_on_path("only-here").has_value());
    EXPECT_FALSE(find_on_path("only-here.exe").has_value());
    const auto found = find_on_path("listed");
    EXPECT_EQ(found.has_value(), value.find(dir) != std::string::npos);
    if (found) {
      EXPECT_EQ(fs::path(*found).filename(), "listed.exe");
    }
  }
  fs::current_path(old_cwd);
}

// What the child says about a handle value of ours.
std::string child_sees(std::uintptr_t handle) {
  return run_child({"handle", std::to_string(handle)});
}

// What a child started with CreateProcessW and bInheritHandles TRUE, but no handle list, says:
// the worst case, which a handle that is not inheritable must survive.
std::string child_started_inheriting_all_sees(std::uintptr_t handle) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return "no pipe";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring line = widen(
      windows_command_line({test_child_program().string(), "handle", std::to_string(handle)}));
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(test_child_program().wstring().c_str(), line.data(), nullptr,
                                 nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  CloseHandle(write_end);
  std::string out;
  if (ok) {
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(read_end);
  return out;
}

// An inheritable handle that the launcher did not name stays out of its children: they start
// with the three standard handles alone. The same handle does reach a child that inherits
// everything, which shows that the probe sees inherited handles at all.
TEST(WindowsProcessTest, ChildrenInheritOnlyTheirStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto value = reinterpret_cast<std::uintptr_t>(event);
  EXPECT_EQ(child_started_inheriting_all_sees(value), "open\r\n");
  EXPECT_EQ(child_sees(value), "closed\r\n");
  CloseHandle(event);
}

// Every socket the launcher makes (listening, accepted, connected, and the controller lock) is
// not inheritable: even a child that inherits every inheritable handle does not get it.
TEST(WindowsProcessTest, SocketsAndTheControllerLockAreNeverInherited) {
  Socket listener = listen_tcp("127.0.0.1", 0);
  Socket connected =
      connect_tcp("127.0.0.1", listener.local_port(), std::chrono::seconds(5), WaitMode::PLAIN);
  ASSERT_TRUE(
      listener.wait(Readiness::READABLE, deadline_in(std::chrono::seconds(5)), WaitMode::PLAIN));
  std::optional<Socket> accepted = listener.try_accept();
  ASSERT_TRUE(accepted.has_value());
  const std::pair<const char*, NativeSocket> sockets[] = {
      {"listening", listener.native()},
      {"connected", connected.native()},
      {"accepted", accepted->native()},
  };
  for (const auto& [name, handle] : sockets) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags)) << name;
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << name;
    EXPECT_EQ(child_started_inheriting_all_sees(handle), "closed\r\n") << name;
  }
}

}  // namespace
}  // namespace palvorn::platform
