// Windows implementation, written against the documented Win32 API.
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/digest.h"

namespace palvorn::update {

namespace {

// The current user's SID as an SDDL string ("S-1-5-21-...").
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    throw Error("Could not create the update directory: the user could not be determined.");
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool ok = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ok ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    throw Error("Could not create the update directory: the user could not be determined.");
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// A protected DACL (no inherited entries) with full access for the current user alone.
// Free the result with LocalFree.
PSECURITY_DESCRIPTOR owner_only_descriptor() {
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + current_user_sid() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    throw Error("Could not create the update directory: its access rights could not be set.");
  }
  return descriptor;
}

}  // namespace

std::filesystem::path create_private_update_directory() {
  PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        base / ("palvorn-update-" + util::to_hex(util::random_bytes(8)));
    if (CreateDirectoryW(candidate.wstring().c_str(), &attributes)) {
      LocalFree(descriptor);
      return candidate;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(descriptor);
  throw Error("Could not create the update directory.");
}

void write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  PSECURITY_DESCRIPTOR descriptor = owner_only_descriptor();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) throw Error("Could not create " + path.string() + ".");
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(path.wstring().c_str());
    throw Error("Could not write " + path.string() + ".");
  }
}

long current_process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace palvorn::update
