/* The one SystemConfiguration call that curl makes on macOS with IPv6, for building without
 * the SDK. The names are mapped to functions of the launcher, which open SystemConfiguration
 * and CoreFoundation at run time and answer "no proxies" when they are not there, so that the
 * executable links libSystem alone. Declared from Apple's documentation. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __SCDynamicStore *SCDynamicStoreRef;
CFDictionaryRef palvorn_sc_dynamic_store_copy_proxies(SCDynamicStoreRef store);
void palvorn_cf_release(const void *object);
#define SCDynamicStoreCopyProxies palvorn_sc_dynamic_store_copy_proxies
#define CFRelease palvorn_cf_release
#ifdef __cplusplus
}
#endif
