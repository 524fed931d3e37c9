// The macOS Keychain as a credential store: one generic password per entry, with the service
// and the account as its service and account attributes and the secret as its data. Security
// and CoreFoundation are opened with dlopen and the calls are resolved by name, so that the
// executable links libSystem alone and no SDK is needed to build it. The types, functions and
// constants are declared here from Apple's documented signatures. A library, function or
// constant that cannot be found leaves the store absent.
//
// The file builds on Linux too, where the tests load a stand-in library that exports the same C
// names and keeps the items in memory (tests/keychain), through this very code.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

// CoreFoundation's and Security's C types, as documented: opaque references, signed indexes,
// 32-bit statuses.
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFStringRef = const void*;
using CFDataRef = const void*;
using CFBooleanRef = const void*;
using CFMutableDictionaryRef = void*;
using CFDictionaryRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = std::uint32_t;
using Boolean = unsigned char;
using UInt8 = unsigned char;
using OSStatus = std::int32_t;

constexpr CFStringEncoding K_CF_STRING_ENCODING_UTF8 = 0x08000100;
constexpr OSStatus ERR_SEC_SUCCESS = 0;
constexpr OSStatus ERR_SEC_ITEM_NOT_FOUND = -25300;

// The functions of each library: X(name, return type, parameters).
#define PALVORN_CF_FUNCTIONS(X)                                                     \
  X(CFStringCreateWithBytes, CFStringRef,                                           \
    (CFAllocatorRef, const UInt8*, CFIndex, CFStringEncoding, Boolean))             \
  X(CFDataCreate, CFDataRef, (CFAllocatorRef, const UInt8*, CFIndex))               \
  X(CFDataGetBytePtr, const UInt8*, (CFDataRef))                                    \
  X(CFDataGetLength, CFIndex, (CFDataRef))                                          \
  X(CFDataGetTypeID, CFTypeID, ())                                                  \
  X(CFGetTypeID, CFTypeID, (CFTypeRef))                                             \
  X(CFDictionaryCreateMutable, CFMutableDictionaryRef,                              \
    (CFAllocatorRef, CFIndex, const void*, const void*))                            \
  X(CFDictionarySetValue, void, (CFMutableDictionaryRef, const void*, const void*)) \
  X(CFRelease, void, (CFTypeRef))
#define PALVORN_SEC_FUNCTIONS(X)                                  \
  X(SecItemAdd, OSStatus, (CFDictionaryRef, CFTypeRef*))          \
  X(SecItemCopyMatching, OSStatus, (CFDictionaryRef, CFTypeRef*)) \
  X(SecItemUpdate, OSStatus, (CFDictionaryRef, CFDictionaryRef))  \
  X(SecItemDelete, OSStatus, (CFDictionaryRef))
// Constants that are references (X(name)): the library exports a variable holding each.
#define PALVORN_CF_CONSTANTS(X) X(kCFBooleanTrue)
#define PALVORN_SEC_CONSTANTS(X) \
  X(kSecClass)                   \
  X(kSecClassGenericPassword)    \
  X(kSecAttrService)             \
  X(kSecAttrAccount)             \
  X(kSecValueData)               \
  X(kSecReturnData)              \
  X(kSecMatchLimit)              \
  X(kSecMatchLimitOne)
// Constants that are structures, used by address: the dictionary callbacks for CF types.
#define PALVORN_CF_STRUCTURES(X) X(kCFTypeDictionaryKeyCallBacks) X(kCFTypeDictionaryValueCallBacks)

struct KeychainApi {
#define PALVORN_FUNCTION_POINTER(name, result, params) result(*name) params = nullptr;
#define PALVORN_CONSTANT(name) const void* name = nullptr;
  PALVORN_CF_FUNCTIONS(PALVORN_FUNCTION_POINTER)
  PALVORN_SEC_FUNCTIONS(PALVORN_FUNCTION_POINTER)
  PALVORN_CF_CONSTANTS(PALVORN_CONSTANT)
  PALVORN_SEC_CONSTANTS(PALVORN_CONSTANT)
  PALVORN_CF_STRUCTURES(PALVORN_CONSTANT)
#undef PALVORN_FUNCTION_POINTER
#undef PALVORN_CONSTANT
};

// Loads both libraries and resolves every name, or gives nothing (and closes what it opened)
// when one is missing. The libraries stay loaded for the rest of the process.
std::optional<KeychainApi> load_keychain_api(const char* security, const char* core_foundation) {
  void* cf = ::dlopen(core_foundation, RTLD_NOW | RTLD_LOCAL);
  void* sec = cf ? ::dlopen(security, RTLD_NOW | RTLD_LOCAL) : nullptr;
  KeychainApi api;
  bool complete = sec != nullptr;
  auto symbol = [&](void* handle, const char* name) {
    void* found = complete ? ::dlsym(handle, name) : nullptr;
    complete = complete && found != nullptr;
    return found;
  };
#define PALVORN_RESOLVE_CF(name, result, params) \
  api.name = reinterpret_cast<decltype(api.name)>(symbol(cf, #name));
#define PALVORN_RESOLVE_SEC(name, result, params) \
  api.name = reinterpret_cast<decltype(api.name)>(symbol(sec, #name));
  PALVORN_CF_FUNCTIONS(PALVORN_RESOLVE_CF)
  PALVORN_SEC_FUNCTIONS(PALVORN_RESOLVE_SEC)
#undef PALVORN_RESOLVE_CF
#undef PALVORN_RESOLVE_SEC
  // A reference constant is the value of the exported variable; a structure is its address.
#define PALVORN_RESOLVE_CF_CONSTANT(name)                                \
  if (auto* slot = static_cast<const void* const*>(symbol(cf, #name))) { \
    api.name = *slot;                                                    \
  }
#define PALVORN_RESOLVE_SEC_CONSTANT(name)                                \
  if (auto* slot = static_cast<const void* const*>(symbol(sec, #name))) { \
    api.name = *slot;                                                     \
  }
#define PALVORN_RESOLVE_CF_STRUCTURE(name) api.name = symbol(cf, #name);
  PALVORN_CF_CONSTANTS(PALVORN_RESOLVE_CF_CONSTANT)
  PALVORN_SEC_CONSTANTS(PALVORN_RESOLVE_SEC_CONSTANT)
  PALVORN_CF_STRUCTURES(PALVORN_RESOLVE_CF_STRUCTURE)
#undef PALVORN_RESOLVE_CF_CONSTANT
#undef PALVORN_RESOLVE_SEC_CONSTANT
#undef PALVORN_RESOLVE_CF_STRUCTURE
  if (complete) return api;
  if (sec) ::dlclose(sec);
  if (cf) ::dlclose(cf);
  return std::nullopt;
}

class KeychainStore : public CredentialStore {
 public:
  explicit KeychainStore(KeychainApi api) : api_(api) {}

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    Ref query = entry_query(service, account);
    if (!query) return std::nullopt;
    set(query, api_.kSecReturnData, api_.kCFBooleanTrue);
    set(query, api_.kSecMatchLimit, api_.kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    if (api_.SecItemCopyMatching(query.get(), &result) != ERR_SEC_SUCCESS || !result) {
      return std::nullopt;
    }
    Ref owned = own(result);
    if (api_.CFGetTypeID(result) != api_.CFDataGetTypeID()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(api_.CFDataGetBytePtr(result)),
                       static_cast<std::size_t>(api_.CFDataGetLength(result)));
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    Ref query = entry_query(service, account);
    Ref data = own(api_.CFDataCreate(nullptr, bytes(secret), size(secret)));
    Ref update = dictionary();
    if (!query || !data || !update) return;
    set(update, api_.kSecValueData, data.get());
    if (api_.SecItemUpdate(query.get(), update.get()) == ERR_SEC_ITEM_NOT_FOUND) {
      set(query, api_.kSecValueData, data.get());
      api_.SecItemAdd(query.get(), nullptr);
    }
  }

  void remove(const std::string& service, const std::string& account) override {
    Ref query = entry_query(service, account);
    if (query) api_.SecItemDelete(query.get());
  }

 private:
  // An owned reference, released with CFRelease.
  struct Release {
    void (*release)(CFTypeRef);
    void operator()(const void* ref) const {
      if (ref) release(ref);
    }
  };
  using Ref = std::unique_ptr<const void, Release>;

  Ref own(CFTypeRef ref) const { return Ref(ref, Release{api_.CFRelease}); }
  static const UInt8* bytes(const std::string& text) {
    return reinterpret_cast<const UInt8*>(text.data());
  }
  static CFIndex size(const std::string& text) { return static_cast<CFIndex>(text.size()); }

  Ref string(const std::string& utf8) const {
    return own(api_.CFStringCreateWithBytes(nullptr, bytes(utf8), size(utf8),
                                            K_CF_STRING_ENCODING_UTF8, false));
  }
  // A dictionary that retains its keys and values (the default allocator is nullptr).
  Ref dictionary() const {
    return own(api_.CFDictionaryCreateMutable(nullptr, 0, api_.kCFTypeDictionaryKeyCallBacks,
                                              api_.kCFTypeDictionaryValueCallBacks));
  }
  void set(const Ref& dict, const void* key, const void* value) const {
    api_.CFDictionarySetValue(const_cast<void*>(dict.get()), key, value);
  }

  // The query that names one entry.
  Ref entry_query(const std::string& service, const std::string& account) const {
    Ref query = dictionary();
    Ref cf_service = string(service);
    Ref cf_account = string(account);
    if (!query || !cf_service || !cf_account) return Ref(nullptr, Release{api_.CFRelease});
    set(query, api_.kSecClass, api_.kSecClassGenericPassword);
    set(query, api_.kSecAttrService, cf_service.get());
    set(query, api_.kSecAttrAccount, cf_account.get());
    return query;
  }

  KeychainApi api_;
};

}  // namespace

std::shared_ptr<CredentialStore> open_keychain_store(const char* security,
                                                     const char* core_foundation) {
  std::optional<KeychainApi> api = load_keychain_api(security, core_foundation);
  if (!api) return nullptr;
  return std::make_shared<KeychainStore>(*api);
}

}  // namespace palvorn::server
