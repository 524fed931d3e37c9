/* The macOS random-bytes call that OpenSSL's seeding uses, declared from Apple's documentation
 * for building without the SDK. The function itself is in libSystem. */
#pragma once
#include <stddef.h>
#include "CommonCryptoError.h"
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
