// The Windows Credential Manager: one generic credential per session, named from the service
// and the session id ("Palvorn Controller Session:{id}"), its blob the UTF-8 secret.
// <wincred.h> needs the types of <windows.h> first.
// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <memory>
#include <optional>
#include <string>

#include "launcher/platform/wide_text.h"
#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

std::wstring target_name(const std::string& service, const std::string& account) {
  return platform::widen(service + ":" + account);
}

class CredentialManagerStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    const std::wstring target = target_name(service, account);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) || !credential) {
      return std::nullopt;
    }
    std::string secret(reinterpret_cast<const char*>(credential->CredentialBlob),
                       credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
  }

  void write(const std::string& service, const std::string& account,
             const std::string& secret) override {
    std::wstring target = target_name(service, account);
    std::wstring user = platform::widen(account);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    CredWriteW(&credential, 0);  // replaces an existing credential of that name
  }

  void remove(const std::string& service, const std::string& account) override {
    const std::wstring target = target_name(service, account);
    CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> open_system_credential_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace palvorn::server
