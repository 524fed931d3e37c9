// The stand-in game in the public address space, as the real game is: every test server that
// stands for a game origin is registered here, and each Chromium a test starts (directly, or
// through the launcher and tests/support/chromium_wrapper.sh) gets
// --ip-address-space-overrides for those ports. Loopback fetches from those pages then meet
// the browser's Local Network Access exactly as the real game's do. Register a port before
// starting the browser that should see it.
#pragma once

#include <string>

namespace palvorn::test_support {

// The variable through which chromium_wrapper.sh receives the overrides.
inline constexpr char PUBLIC_ADDRESS_SPACE_ENV[] = "PALVORN_TEST_PUBLIC_ADDRESS_SPACE";

// Makes 127.0.0.1:{port} public for browsers started from now on. Thread-safe.
void make_public(int port);

// "127.0.0.1:{p1}=public,127.0.0.1:{p2}=public" for every registered port; empty for none.
std::string public_address_space_overrides();

}  // namespace palvorn::test_support
