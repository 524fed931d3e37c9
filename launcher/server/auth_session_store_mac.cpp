// The macOS credential store: the Keychain, through the system's Security and CoreFoundation
// frameworks opened at run time (keychain_store_posix.cpp).
#include "launcher/server/auth_session_store.h"

namespace palvorn::server {

std::shared_ptr<CredentialStore> open_system_credential_store() {
  return open_keychain_store("/System/Library/Frameworks/Security.framework/Security",
                             "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
}

}  // namespace palvorn::server
