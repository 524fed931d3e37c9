/* The status type of the macOS random-bytes call, for building OpenSSL without the SDK. From
 * Apple's documentation: a 32-bit status where 0 means success. */
#pragma once
#include <stdint.h>
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
