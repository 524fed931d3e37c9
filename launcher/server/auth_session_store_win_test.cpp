// Controller sessions in the real Windows Credential Manager: a record written under a session
// id reads back whole, a new record replaces it, and a removed one is gone.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>

#include "launcher/server/auth_session_store.h"

namespace palvorn::server {
namespace {

bool same(const std::optional<AuthSession>& a, const AuthSession& b) {
  return a && a->access_token == b.access_token && a->refresh_token == b.refresh_token &&
         a->subject == b.subject;
}

TEST(WindowsCredentialStoreTest, SessionsRoundTripThroughTheCredentialManager) {
  std::shared_ptr<CredentialStore> backend = open_system_credential_store();
  ASSERT_NE(backend, nullptr);
  ControllerAuthSessionStore store(true, backend);
  ASSERT_TRUE(store.enabled());
  // A fresh id per run, so that an entry left by an earlier run cannot answer for this one.
  std::random_device random;
  const std::string id = "session_" + std::to_string(random()) + "_\xC3\xA9t\xC3\xA9-abcdefghij";
  ASSERT_TRUE(ControllerAuthSessionStore::valid_session_id(id));

  EXPECT_FALSE(store.get(id).has_value());
  const AuthSession first{"access-1", "refresh-1", "player-\xE2\x9C\x93"};
  store.set(id, first);
  EXPECT_TRUE(same(store.get(id), first));
  // The entry is the record's JSON under the service and the id.
  EXPECT_EQ(backend->read(ControllerAuthSessionStore::SERVICE, id),
            ControllerAuthSessionStore::record_json(first));

  const AuthSession second{"access-2", "refresh-2", std::nullopt};
  store.set(id, second);
  EXPECT_TRUE(same(store.get(id), second));

  store.remove(id);
  EXPECT_FALSE(store.get(id).has_value());
  EXPECT_FALSE(backend->read(ControllerAuthSessionStore::SERVICE, id).has_value());
}

}  // namespace
}  // namespace palvorn::server
