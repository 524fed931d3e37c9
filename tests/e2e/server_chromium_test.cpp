// The local server as a real headless Chromium sees it: the stand-in game page on
// http://127.0.0.1:{port}/play fetches health, configuration and the bundle and POSTs JSON with
// the controller-session header (which needs a CORS preflight); every request succeeds. The same
// requests from a page on another origin all fail in the browser. Both pages are public, as the
// real game is, and both origins hold the loopback permission.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/server/server.h"
#include "tests/support/chromium.h"
#include "tests/support/eventually.h"
#include "tests/support/game_page.h"
#include "tests/support/gate_cases.h"
#include "tests/support/stand_in_texts.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::BUNDLE;
using test_support::eventually;

// The page target whose URL is `url`, waited for up to 20 seconds.
browser::PageTarget wait_for_page(int debug_port, const std::string& url) {
  std::optional<browser::PageTarget> page;
  eventually(
      [&] {
        for (const auto& t : browser::list_page_targets(debug_port)) {
          if (t.url == url) page = t;
        }
        return page.has_value();
      },
      20);
  if (!page) throw std::runtime_error("no page target for " + url);
  return *page;
}

TEST(ServerChromium, GamePageReachesTheServerAndOtherOriginsDoNot) {
  test_support::ScopedHome home;
  test_support::TempDir dir;
  auto bundle = dir.write_file("bundle.js", BUNDLE);
  test_support::GamePage game;
  const std::string game_url = game.url("?pwa=1");
  EmbeddedPalvornServer server(0, bundle, "", "", update::UpdateStatus{}, game_url);
  server.start();
  const std::string port = std::to_string(server.port);

  const std::string other_url = game.server().url("/lobby", "localhost");  // another origin
  test_support::HeadlessChromium chrome({game_url});
  auto game_page = wait_for_page(chrome.debug_port(), game_url);
  browser::create_target(chrome.debug_port(), other_url);
  auto other_page = wait_for_page(chrome.debug_port(), other_url);
  // Both pages are public, and both origins may reach loopback: what refuses the other one is
  // the server's gate, not the browser.
  browser::LoopbackGrant game_grant(chrome.debug_port(), game_url);
  game_grant.ensure();
  browser::LoopbackGrant other_grant(chrome.debug_port(), other_url);
  other_grant.ensure();

  const test_support::GateServer answers{server.port, "0.0.0", BUNDLE};
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string origin = "http://" + host + ":" + port + "/" + server.secret;
    test_support::expect_gate_answered(test_support::run_gate_requests(game_page, origin), answers,
                                       host);
    test_support::expect_gate_refused(test_support::run_gate_requests(other_page, origin), host);
  }
}

}  // namespace
}  // namespace palvorn::server
