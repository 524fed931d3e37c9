// The macOS Keychain: one generic password per session, with the service and the session id as
// its service and account attributes and the secret as its data.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <optional>
#include <string>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

struct CfRelease {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <typename T>
using CfPtr = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

CfPtr<CFStringRef> cf_string(const std::string& utf8) {
  return CfPtr<CFStringRef>(
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                              static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

// The query that names one entry.
CfPtr<CFMutableDictionaryRef> entry_query(const std::string& service, const std::string& account) {
  CfPtr<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto cf_service = cf_string(service);
  auto cf_account = cf_string(account);
  if (!query || !cf_service || !cf_account) return nullptr;
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, cf_service.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, cf_account.get());
  return query;
}

class KeychainStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    auto query = entry_query(service, account);
    if (!query) return std::nullopt;
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    if (SecItemCopyMatching(query.get(), &result) != errSecSuccess || !result) return std::nullopt;
    CfPtr<CFTypeRef> owned(result);
    if (CFGetTypeID(result) != CFDataGetTypeID()) return std::nullopt;
    auto data = static_cast<CFDataRef>(result);
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(CFDataGetLength(data)));
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    auto query = entry_query(service, account);
    if (!query) return;
    CfPtr<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(secret.data()),
                                       static_cast<CFIndex>(secret.size())));
    if (!data) return;
    CfPtr<CFMutableDictionaryRef> update(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!update) return;
    CFDictionarySetValue(update.get(), kSecValueData, data.get());
    if (SecItemUpdate(query.get(), update.get()) == errSecItemNotFound) {
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      SecItemAdd(query.get(), nullptr);
    }
  }

  void remove(const std::string& service, const std::string& account) override {
    auto query = entry_query(service, account);
    if (query) SecItemDelete(query.get());
  }
};

}  // namespace

std::shared_ptr<CredentialStore> open_system_credential_store() {
  return std::make_shared<KeychainStore>();
}

}  // namespace palvorn::server
