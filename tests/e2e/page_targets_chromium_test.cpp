// Page targets against a real headless Chromium: listing, opening and finding game pages, the
// player probe and closing the client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

using test_support::eventually;
using test_support::GamePage;
using test_support::HeadlessChromium;

// The real browser, one per test.
struct PageTargetsChromium : ::testing::Test {
  test_support::ScopedHome home;
  GamePage game;
  std::unique_ptr<HeadlessChromium> chromium;

  void SetUp() override { chromium = std::make_unique<HeadlessChromium>(); }
  void TearDown() override { chromium.reset(); }
  int port() const { return chromium->debug_port(); }

  // Waits (up to 10 seconds) until a game page for `url` is listed.
  PageTarget wait_for_game_page(const std::string& url) {
    std::vector<PageTarget> found;
    if (!eventually([&] { return !(found = list_minibia_targets(port(), url)).empty(); }, 10)) {
      throw Error("no game page for " + url);
    }
    return found.front();
  }
};

TEST_F(PageTargetsChromium, ListsOnlyPagesWithADebuggerUrl) {
  create_target(port(), game.url());
  wait_for_game_page(game.url());
  const auto pages = list_page_targets(port());
  ASSERT_GE(pages.size(), 2u);  // the start page and the game page
  for (const auto& p : pages) {
    EXPECT_EQ(p.web_socket_debugger_url.rfind("ws://", 0), 0u) << p.web_socket_debugger_url;
    EXPECT_FALSE(p.id.empty());
  }
}

TEST_F(PageTargetsChromium, CreateTargetOpensTheGamePage) {
  EXPECT_TRUE(list_minibia_targets(port(), game.url()).empty());
  create_target(port(), game.url("?pwa=1&client=player"));
  const PageTarget page = wait_for_game_page(game.url());
  EXPECT_TRUE(is_matching_page(page.url_or_empty(), game.url()));
  // The page is listed as soon as it is created; its request follows.
  EXPECT_TRUE(eventually([&] { return !game.server().requests_to("/play").empty(); }, 5,
                         std::chrono::milliseconds(25)));
}

TEST_F(PageTargetsChromium, FindTabTakesAnExistingPageOrOpensAMissingOne) {
  // Missing: opened and found within its wait.
  const PageTarget opened = find_tab(port(), game.url());
  EXPECT_TRUE(is_matching_page(opened.url_or_empty(), game.url()));
  const std::size_t pages_before = list_page_targets(port()).size();
  // Existing: taken, nothing new opened; the first in list order.
  const PageTarget again = find_tab(port(), game.url());
  EXPECT_EQ(again.id, list_minibia_targets(port(), game.url()).front().id);
  EXPECT_EQ(list_page_targets(port()).size(), pages_before);
  // Without a URL: the first page of any URL.
  EXPECT_EQ(find_tab(port(), "").id, list_page_targets(port()).front().id);
}

TEST_F(PageTargetsChromium, FindTabWithoutUrlAndWithoutPagesOpensAboutBlank) {
  chromium->close_all_pages();
  const PageTarget page = find_tab(port(), "");
  EXPECT_EQ(page.url, "about:blank");
  EXPECT_FALSE(page.web_socket_debugger_url.empty());
}

TEST_F(PageTargetsChromium, PlayerProbeAnswersTrueFalseOrAbsent) {
  struct Case {
    const char* client;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {"player", true}, {"empty", false}, {"none", std::nullopt}, {"throw", std::nullopt}};
  for (const auto& c : cases) {
    const std::string url = game.url(std::string("?pwa=1&client=") + c.client);
    create_target(port(), url);
    PageTarget page;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& p : list_minibia_targets(port(), url)) {
            if (p.url == url) {
              page = p;
              return true;
            }
          }
          return false;
        },
        10))
        << c.client;
    // The page's script has run once the game document (not the first blank one) is complete.
    eventually(
        [&] {
          DevToolsWebSocket ws(page.web_socket_debugger_url);
          const Json reply = ws.call(
              "Runtime.evaluate", Json{{"expression", "document.readyState + ' ' + location.href"},
                                       {"returnByValue", true}});
          return reply["result"]["result"]["value"] == "complete " + url;
        },
        5, std::chrono::milliseconds(25));
    const std::optional<bool> answer = target_has_player(page);
    EXPECT_EQ(answer, c.answer) << c.client;
  }
}

TEST_F(PageTargetsChromium, CloseMinibiaClientClosesTheBrowser) {
  create_target(port(), game.url());
  wait_for_game_page(game.url());
  close_minibia_client(port());
  EXPECT_NE(chromium->process().wait_for(std::chrono::seconds(15)), std::nullopt);
}

}  // namespace
}  // namespace palvorn::browser
