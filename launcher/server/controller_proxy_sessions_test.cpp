// The controller sessions through the proxy: attaching to the one user's session, logout, the
// ids that may reach the credential store, unpackaged runs and the bound on sessions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

// The test rewrites the session table case by case and checks which session, if any, POST
// /auth/attach hands to the page; the page's body is ignored. The cases expect a single session,
// or several that all share one subject, to yield the later one in table order, and two subjects
// or any entry without a subject to yield 401 with the same message.
TEST_F(ControllerProxyTest, AttachChoosesTheSessionOfOneUser) {
  start();
  auto record = [](std::optional<std::string> subject, std::optional<long long> exp) {
    std::string token =
        exp ? ControllerApiStandIn::make_access_token(subject.value_or("x"), *exp) : "opaque-token";
    return std::make_shared<const AuthSession>(AuthSession{token, "rt", subject});
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, AuthSessionRef>> table;
    int status;
    std::string body;
  };
  const std::string none = R"({"error": "No active Palvorn session is available. Sign in again."})";
  const std::vector<Case> cases = {
      {"one session",
       {{"id-one-000000000000000", record("a", 1800000000)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-one-000000000000000", "expires_at": 1800000000})"},
      {"one session with an opaque token",
       {{"id-opaque-000000000000", record({}, {})}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-opaque-000000000000"})"},
      {"an expiry of 0 is left out",
       {{"id-zero-00000000000000", record("a", 0)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-zero-00000000000000"})"},
      {"two of the same user: the later",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record("a", 2)}},
       200,
       R"({"refresh_managed": true, "controller_session_id": "id-b-0000000000000000000", "expires_at": 2})"},
      {"two users",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record("b", 2)}},
       401,
       none},
      {"one without a subject",
       {{"id-a-0000000000000000000", record("a", 1)}, {"id-b-0000000000000000000", record({}, {})}},
       401,
       none},
      // Two sessions that name no user may still be two players'.
      {"two without a subject",
       {{"id-a-0000000000000000000", record({}, {})}, {"id-b-0000000000000000000", record({}, {})}},
       401,
       none},
      {"an empty table, the store holding a session", {}, 401, none},
  };
  // A store entry that no table row holds. The last case still expects 401, so attach is expected
  // to choose from the table alone and not load from the store.
  keyring_->put("stored-only-session-0000", R"({"access_token": "a", "refresh_token": "b"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so rows from the case before cannot change the choice.
    for (const auto& id : sessions_->ids()) sessions_->delete_auth_session(id);
    for (const auto& [id, rec] : c.table) sessions_->set_auth_session(id, rec);
    RawAnswer answer = page("POST", "/auth/attach", "{\"ignored\": 1}");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// Logout is expected to remove the id from both the table and the store. A second logout and a
// forwarded call on the same id then find no session, and both answer 401.
TEST_F(ControllerProxyTest, LogoutEndsTheSessionInTableAndStore) {
  start();
  const std::string id = login();
  ASSERT_TRUE(keyring_->entry(id));
  RawAnswer answer = call("POST", "/auth/logout", id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok": true})");
  EXPECT_TRUE(table_ids().empty());
  EXPECT_FALSE(keyring_->entry(id));
  EXPECT_EQ(call("POST", "/auth/logout", id).body, EXPIRED_BODY);
  EXPECT_EQ(call("GET", "/scripts", id).status, 401);

  // An id that only the store holds: its entry goes, and the answer is still 401.
  keyring_->put("stored-only-session-0000", R"({"access_token": "a", "refresh_token": "b"})");
  // The id is in the store only: the logout still answers 401 with the expired body, yet the store
  // entry is expected to be gone.
  answer = call("POST", "/auth/logout", "stored-only-session-0000");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, EXPIRED_BODY);
  EXPECT_FALSE(keyring_->entry("stored-only-session-0000"));
}

// A well-formed id found only in the store is loaded on first use and then sits in the table. Ids
// that fail validation (19 or 129 characters, a dot, a space) answer 401, and no store call is
// logged for them. The closing checks expect lengths 20 and 128 to pass, along with hyphens and
// UTF-8 letters.
TEST_F(ControllerProxyTest, OnlyValidIdsReachTheStore) {
  start();
  const std::string id = login();
  // A session that only the store holds (a previous run's) is loaded on first use.
  const std::string stored_id = "previous-run-session-id-0000000";
  const auto stored = *table_record(id);
  keyring_->put(stored_id, ControllerAuthSessionStore::record_json(stored));
  EXPECT_EQ(call("GET", "/scripts", stored_id).status, 200);
  EXPECT_TRUE(table_record(stored_id));

  const std::vector<std::string> invalid = {std::string(19, 'a'), "abcdefghij.klmnopqrstuvwxyz",
                                            std::string(129, 'b'), "abcdefghij klmnopqrstuvwxyz"};
  for (const auto& bad : invalid) {
    SCOPED_TRACE(bad);
    keyring_->put(bad, ControllerAuthSessionStore::record_json(stored));
    // A snapshot of the log length: the comparison after the calls shows that no read, write or
    // remove was logged for the bad id.
    std::size_t calls = keyring_->log().size();
    EXPECT_EQ(call("GET", "/scripts", bad).status, 401);
    EXPECT_EQ(call("POST", "/auth/logout", bad).status, 401);
    // Setting and deleting the bad id directly on the sessions object must not reach the store
    // either, not only the HTTP routes.
    sessions_->set_auth_session(bad, sessions_->find(id));
    sessions_->delete_auth_session(bad);
    EXPECT_EQ(keyring_->log().size(), calls) << "the store never saw the id";
  }
  // Unicode letters and digits are valid.
  EXPECT_TRUE(
      ControllerAuthSessionStore::valid_session_id("Sitzung-\xC3\xA4\xC3\xB6\xC3\xBC-12345678901"));
  EXPECT_TRUE(ControllerAuthSessionStore::valid_session_id(std::string(20, 'x')));
  EXPECT_TRUE(ControllerAuthSessionStore::valid_session_id(std::string(128, 'x')));
}

// With packaged false, login, refresh and logout all succeed while the store's log stays empty, so
// the session lives in the table alone.
TEST_F(ControllerProxyTest, UnpackagedRunsWriteNothingToTheStore) {
  start({.packaged = false});
  const std::string id = login();
  EXPECT_TRUE(table_record(id));
  EXPECT_EQ(call("POST", "/auth/refresh", id).status, 200);
  EXPECT_EQ(call("POST", "/auth/logout", id).status, 200);
  EXPECT_TRUE(keyring_->log().empty());
}

// Fills the table to MAX_CONTROLLER_AUTH_SESSIONS. A refresh of ids[5] keeps both the order and
// the count. One more login then drops ids[0] from the table and the store, the size stays at the
// maximum, and the evicted id answers 401.
TEST_F(ControllerProxyTest, TheThirtyThirdSessionEvictsTheOldest) {
  start();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < MAX_CONTROLLER_AUTH_SESSIONS; ++i) ids.push_back(login());
  EXPECT_EQ(table_ids(), ids);
  // A refresh of an existing session with a full table removes nothing.
  EXPECT_EQ(call("POST", "/auth/refresh", ids[5]).status, 200);
  EXPECT_EQ(table_ids(), ids);
  EXPECT_EQ(keyring_->size(), MAX_CONTROLLER_AUTH_SESSIONS);

  const std::string newest = login();
  // The table is ordered oldest first: the expected order is ids[1] to the last id, then the
  // newest.
  std::vector<std::string> expected(ids.begin() + 1, ids.end());
  expected.push_back(newest);
  EXPECT_EQ(table_ids(), expected);
  EXPECT_FALSE(keyring_->entry(ids[0]));
  EXPECT_EQ(keyring_->size(), MAX_CONTROLLER_AUTH_SESSIONS);
  EXPECT_EQ(call("GET", "/scripts", ids[0]).status, 401);
}

}  // namespace
}  // namespace palvorn::server
