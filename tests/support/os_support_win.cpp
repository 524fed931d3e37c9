// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <stdlib.h>

#include <system_error>
#include <vector>

#include "launcher/platform/private_directory.h"
#include "tests/support/os_support.h"

namespace palvorn::test_support {

std::filesystem::path make_unique_private_directory(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  if (auto dir = platform::create_private_directory(parent, std::string(prefix) + "-")) {
    return *dir;
  }
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                          "cannot make a private directory below " + parent.string());
}

void set_process_env(const std::string& name, const std::optional<std::string>& value) {
  // _putenv_s updates the C runtime's copy and the process environment; an empty value
  // removes the variable.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
  if (value && value->empty()) SetEnvironmentVariableA(name.c_str(), "");
}

void shutdown_both_directions(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void shutdown_send_direction(std::uintptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

void ignore_broken_pipes() {}

void reset_on_close(std::uintptr_t socket) {
  linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&l), sizeof l);
}

namespace {

// The SID of the user that runs this process, in a buffer the caller keeps.
std::vector<unsigned char> current_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    buffer.clear();
  }
  CloseHandle(token);
  return buffer;
}

// Wine (8.0) keeps no security descriptor of its own for a file: it turns the DACL into Unix
// permission bits and builds a DACL back from them, which adds a full-control entry for SYSTEM
// and one for Everyone when others may read. Under Wine, the SYSTEM entry is Wine's own and is
// passed over; an Everyone entry (a file made without the owner-only descriptor) still shows.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::string access_of(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path.wstring();
  if (GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "missing";
  }
  const std::vector<unsigned char> user = current_user();
  const bool wine = under_wine();
  bool owner_only = dacl != nullptr && dacl->AceCount > 0 && !user.empty();
  bool saw_user = false;
  for (DWORD i = 0; owner_only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      owner_only = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      owner_only = false;
      break;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = reinterpret_cast<PSID>(&allowed->SidStart);
    if (wine && IsWellKnownSid(sid, WinLocalSystemSid)) continue;
    owner_only = EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) != 0;
    saw_user = saw_user || owner_only;
  }
  LocalFree(descriptor);
  return owner_only && saw_user ? "owner only" : "shared";
}

std::string owner_only_access(bool) { return "owner only"; }

}  // namespace palvorn::test_support
