// Persistence of controller sessions in the operating system's credential store: the Secret
// Service on Linux (libsecret, loaded only when a packaged run opens the store), the Credential
// Manager on Windows and the Keychain on macOS, each in its own file behind `CredentialStore`.
// One entry per session: service "Palvorn Controller Session", account the controller session
// id, secret the record's JSON.
//
// The store is enabled only in packaged runs that reach a credential store. Every failure of the
// store (no backend, access refused, a locked keyring, a malformed entry) is silent: reading finds
// nothing, writing and deleting do nothing, and nothing is reported.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::server {

// A controller session's server-side record. Shared between the table and the requests that
// looked it up, and never changed once made: a new token pair is a new record.
struct AuthSession {
  std::string access_token{};
  std::string refresh_token{};
  std::optional<std::string> subject{};
};

// The operating system's store of secrets by service and account. Implementations never throw
// and may be called from several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or absent when there is none or it cannot be read.
  virtual std::optional<std::string> read(const std::string& service,
                                          const std::string& account) = 0;
  // Writes the secret, replacing an entry that exists.
  virtual void write(const std::string& service, const std::string& account,
                     const std::string& secret) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The system's credential store, or null when none answers (decided once, quickly, so that a
// missing service never stalls a request). Defined per platform.
std::shared_ptr<CredentialStore> open_system_credential_store();

#if defined(__linux__)
// The Secret Service through the libsecret that `library` names, loaded by this call (the
// system store is this with "libsecret-1.so.0"); null when the library or one of its functions
// is missing, or when no Secret Service answers.
std::shared_ptr<CredentialStore> open_secret_service_store(const char* library);
#endif

#if !defined(_WIN32)
// The macOS Keychain through the Security and CoreFoundation libraries that the two paths name,
// loaded by this call (the system store on macOS is this with the two frameworks); null when a
// library, or one of the functions and constants the store uses, is missing. Built on Linux too,
// where tests load a stand-in library.
std::shared_ptr<CredentialStore> open_keychain_store(const char* security,
                                                     const char* core_foundation);
#endif

class ControllerAuthSessionStore {
 public:
  static constexpr char SERVICE[] = "Palvorn Controller Session";

  // Enabled when `packaged` and `backend` is not null.
  ControllerAuthSessionStore(bool packaged, std::shared_ptr<CredentialStore> backend);

  bool enabled() const { return enabled_; }

  // From 20 to 128 characters, each a Unicode letter or digit, "-" or "_"; only such ids ever
  // reach the credential store.
  static bool valid_session_id(std::string_view id);

  // The stored record: absent without an entry, with an empty secret, or unless the secret is a
  // JSON object whose `access_token` and `refresh_token` are strings.
  std::optional<AuthSession> get(const std::string& id) const;
  void set(const std::string& id, const AuthSession& record) const;
  // Deletes the entry ("delete" in the store's vocabulary, a reserved word in C++).
  void remove(const std::string& id) const;

  // The secret text of a record: {"access_token": ..., "refresh_token": ..., "subject": ...} in
  // the default style, `subject` only when the record has one.
  static std::string record_json(const AuthSession& record);

 private:
  bool usable(const std::string& id) const { return enabled_ && valid_session_id(id); }

  bool enabled_;
  std::shared_ptr<CredentialStore> backend_;
};

}  // namespace palvorn::server
