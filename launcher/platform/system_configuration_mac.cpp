// The SystemConfiguration call that curl makes on macOS before it resolves an IPv4 literal with
// IPv6 enabled (SCDynamicStoreCopyProxies, so that NAT64 networks synthesise an IPv6 address),
// and its CFRelease, under the names that cmake/macos-include gives them when curl is built.
// Both frameworks are opened at run time, so that the executable links libSystem alone; when
// one cannot be opened the call answers "no proxies", which curl ignores in any case.
#include <dlfcn.h>

extern "C" {

using palvorn_cf_dictionary = const void*;
using palvorn_copy_proxies_function = palvorn_cf_dictionary (*)(const void*);
using palvorn_release_function = void (*)(const void*);

}  // extern "C"

namespace {

template <typename Function>
Function resolve(const char* library, const char* name) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

}  // namespace

extern "C" {

palvorn_cf_dictionary palvorn_sc_dynamic_store_copy_proxies(const void* store) {
  static const auto copy = resolve<palvorn_copy_proxies_function>(
      "/System/Library/Frameworks/SystemConfiguration.framework/SystemConfiguration",
      "SCDynamicStoreCopyProxies");
  return copy ? copy(store) : nullptr;
}

void palvorn_cf_release(const void* object) {
  static const auto release = resolve<palvorn_release_function>(
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", "CFRelease");
  if (release && object) release(object);
}

}  // extern "C"
