// The local server as a real headless Chromium sees it: the stand-in game page on
// http://127.0.0.1:{port}/play fetches health, configuration and the bundle and POSTs JSON with
// the controller-session header (which needs a CORS preflight); every request succeeds. The same
// requests from a page on another origin all fail in the browser. Both pages are public, as the
// real game is, and both origins hold the loopback permission.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/browser/loopback_access.h"
#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/server/server.h"
#include "tests/support/chromium.h"
#include "tests/support/game_page.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using Json = nlohmann::ordered_json;

constexpr char BUNDLE[] = "window.__PALVORN_RUNTIME_READY__ = true;\n";

// Runs every request from the page and returns one record per request: {name, ok, status,
// body} or {name, ok: false, error} when fetch itself failed.
std::string page_script(const std::string& controller_origin) {
  return R"JS((async () => {
  const base = )JS" +
         Json(controller_origin).dump() + R"JS(;
  const requests = [
    ["health", base + "/palvorn/health", {}],
    ["config", base + "/palvorn/config", {}],
    ["bundle", base + "/palvorn.production.js?t=" + Date.now(), {cache: "no-store"}],
    ["attention", base + "/palvorn/attention", {
      method: "POST",
      headers: {"Content-Type": "application/json", "X-Palvorn-Controller-Session": "abc"},
      body: JSON.stringify({title: "PalVorn - Minibia"})
    }],
  ];
  const results = [];
  for (const [name, url, init] of requests) {
    try {
      const response = await fetch(url, init);
      results.push({name, ok: response.ok, status: response.status, body: await response.text()});
    } catch (error) {
      results.push({name, ok: false, error: String(error)});
    }
  }
  return JSON.stringify(results);
})())JS";
}

// The page target whose URL is `url`, waited for up to 20 seconds.
browser::PageTarget wait_for_page(int debug_port, const std::string& url) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& t : browser::list_page_targets(debug_port)) {
      if (t.url == url) return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("no page target for " + url);
}

// Waits until the page has finished loading its own URL. A new target first holds an initial
// empty document with an opaque origin, whose requests would carry "Origin: null".
void wait_until_loaded(const browser::PageTarget& page) {
  const std::string url = page.url_or_empty();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    try {
      browser::DevToolsWebSocket ws(page.web_socket_debugger_url);
      Json reply =
          ws.call("Runtime.evaluate",
                  Json{{"expression", "document.readyState === 'complete' ? location.href : ''"},
                       {"returnByValue", true}});
      if (reply["result"]["result"].value("value", "") == url) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the page did not finish loading " + url);
}

Json run_in_page(const browser::PageTarget& page, const std::string& script) {
  wait_until_loaded(page);
  browser::DevToolsWebSocket ws(page.web_socket_debugger_url);
  Json reply =
      ws.call("Runtime.evaluate",
              Json{{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}});
  return Json::parse(reply["result"]["result"]["value"].get<std::string>());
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

  const std::string health = R"({"app": "palvorn", "mode": "embedded", "port": )" + port +
                             R"(, "version": "0.0.0"})";
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const std::string origin = "http://" + host + ":" + port + "/" + server.secret;
    Json results = run_in_page(game_page, page_script(origin));
    ASSERT_EQ(results.size(), 4u) << host;
    for (const auto& r : results) {
      EXPECT_TRUE(r["ok"].get<bool>()) << host << " " << r["name"] << " " << r.dump();
    }
    EXPECT_EQ(results[0]["body"], health) << host;
    EXPECT_EQ(results[1]["body"].get<std::string>().rfind(R"({"mode": "production", )", 0), 0u);
    EXPECT_EQ(results[2]["body"], BUNDLE) << host;
    EXPECT_EQ(results[3]["body"], R"({"ok": true, "flashed": false})") << host;

    Json foreign = run_in_page(other_page, page_script(origin));
    ASSERT_EQ(foreign.size(), 4u) << host;
    for (const auto& r : foreign) {
      EXPECT_FALSE(r["ok"].get<bool>()) << host << " " << r["name"];
      EXPECT_EQ(r.value("error", ""), "TypeError: Failed to fetch") << host << " " << r["name"];
    }
  }
}

}  // namespace
}  // namespace palvorn::server
