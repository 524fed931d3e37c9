// Owner-only directories and files on Windows: a security descriptor whose DACL is protected
// (nothing inherited from the parent) and holds one entry, full control for the user of the
// process token, inherited by what is created inside.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <random>
#include <vector>

#include "launcher/platform/private_directory.h"

namespace palvorn::platform {

namespace {

// The current user's SID as text ("S-1-5-21-..."); empty when it cannot be read.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ok ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// Owns the descriptor that LocalAlloc made.
class OwnerOnlyDescriptor {
 public:
  OwnerOnlyDescriptor() {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
  }
  ~OwnerOnlyDescriptor() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

  bool valid() const { return descriptor_ != nullptr; }
  // Not inheritable: no child process gets the handle opened with them.
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string random_suffix() {
  static const char digits[] = "0123456789abcdef";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 16; ++i) suffix += digits[random() % 16];
  return suffix;
}

}  // namespace

std::optional<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                              const std::string& prefix,
                                                              std::string* reason) {
  if (reason) reason->clear();
  OwnerOnlyDescriptor descriptor;
  if (!descriptor.valid()) return std::nullopt;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        parent / std::filesystem::u8path(prefix + random_suffix());
    if (CreateDirectoryW(candidate.c_str(), descriptor.attributes())) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::nullopt;
}

bool write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  OwnerOnlyDescriptor descriptor;
  if (!descriptor.valid()) return false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

}  // namespace palvorn::platform
