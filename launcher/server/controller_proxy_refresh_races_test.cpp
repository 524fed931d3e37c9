// Refreshes that overlap: parallel unauthorized calls, a logout during a refresh, and the page's
// refresh beside a refresh after a 401 share one exchange with the controller API.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "launcher/server/controller_proxy.h"
#include "tests/support/controller_proxy_fixture.h"

namespace palvorn::server {
namespace {

using namespace controller_proxy_test;

TEST_F(ControllerProxyTest, ParallelUnauthorizedCallsShareOneRefresh) {
  // A hundred TLS connections at once take seconds on a slow machine (under Wine, over ten at a
  // load of 20); the test is about the shared refresh, not the calls' time-out, which the page's
  // own 40 s wait still bounds.
  start({.api_timeout = std::chrono::seconds(35)});
  const std::string id = login();
  const std::string stale = table_record(id)->access_token;
  api_.expire_access_tokens();
  constexpr int CALLS = 50;
  // The 401s wait until all 50 calls have been refused on the same token.
  api_.hold_unauthorized_until(CALLS);
  std::vector<RawAnswer> answers(CALLS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLS; ++i) {
    threads.emplace_back([&, i] { answers[i] = call("GET", "/scripts", id); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(api_.count("/auth/refresh"), 1u);
  std::size_t stale_calls = 0;
  for (const auto& request : api_.requests_to("/scripts")) {
    stale_calls += request.header("Authorization") == "Bearer " + stale;
  }
  EXPECT_EQ(stale_calls, static_cast<std::size_t>(CALLS));
  EXPECT_EQ(api_.count("/scripts"), static_cast<std::size_t>(2 * CALLS));
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  }
}

TEST_F(ControllerProxyTest, LogoutDuringARefreshLeavesNoSession) {
  start();
  struct Case {
    std::string name;
    std::string method, routed;
    std::string body;  // the page's answer
  };
  const std::vector<Case> cases = {
      {"the page's refresh", "POST", "/auth/refresh", EXPIRED_BODY},
      {"a refresh after a 401", "GET", "/scripts",
       R"({"error":"Session expired. Sign in again."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = login();
    api_.expire_access_tokens();
    api_.set_refresh_delay(1.0);
    api_.server().clear_requests();
    RawAnswer refreshed;
    std::thread refreshing([&] { refreshed = call(c.method, c.routed, id); });
    for (int i = 0; i < 500 && api_.count("/auth/refresh") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RawAnswer logout = call("POST", "/auth/logout", id);
    refreshing.join();
    api_.set_refresh_delay(0);
    EXPECT_EQ(logout.body, R"({"ok": true})");
    EXPECT_EQ(refreshed.status, 401);
    EXPECT_EQ(refreshed.body, c.body);
    EXPECT_EQ(api_.count("/auth/refresh"), 1u);
    EXPECT_TRUE(table_ids().empty());
    EXPECT_EQ(keyring_->size(), 0u);
  }
}

// The page's refresh holds the refresh lock over its exchange, so a refresh after a 401 on the
// same session waits for it, finds the new token and makes no exchange of its own: both send the
// same single-use refresh token otherwise, and one of them signs the player out.
TEST_F(ControllerProxyTest, PageRefreshAndARefreshAfterA401ShareOneExchange) {
  start();
  const std::string id = login();
  api_.expire_access_tokens();
  api_.server().clear_requests();
  api_.hold_refreshes();
  RawAnswer refreshed, scripts;
  std::thread page_refresh([&] { refreshed = call("POST", "/auth/refresh", id); });
  for (int i = 0; i < 1000 && api_.count("/auth/refresh") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(api_.count("/auth/refresh"), 1u);
  // The page's refresh is at the controller API now, under the lock.
  EXPECT_TRUE(sessions_->refresh_in_progress()) << "the page's refresh holds the refresh lock";
  std::thread forwarded([&] { scripts = call("GET", "/scripts", id); });
  // The call is refused on the old token; a second refresh, if one were made, arrives soon after.
  for (int i = 0; i < 1000 && api_.count("/scripts") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 100 && api_.count("/auth/refresh") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  api_.release_refreshes();
  page_refresh.join();
  forwarded.join();
  EXPECT_EQ(api_.count("/auth/refresh"), 1u);
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body.rfind(R"({"refresh_managed": true, "controller_session_id": ")" + id, 0),
            0u);
  EXPECT_EQ(scripts.status, 200) << scripts.body;
  EXPECT_EQ(scripts.body, R"({"scripts": [{"name": "alpha"}, {"name": "beta"}]})");
  EXPECT_EQ(api_.count("/scripts"), 2u) << "one refused call, one repetition";
  EXPECT_EQ(table_ids(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace palvorn::server
