/*
 * Tests the page-target functions against a local HTTP test server that serves /json/version and
 * /json/list, and against a DevTools peer that answers WebSocket commands. FakeBrowser wires the
 * two together: its version document names the peer as the browser endpoint, and the peer counts
 * and records each command it receives before answering with an empty result. The cases cover URL
 * matching, the filtering of listed entries, and the refusal of another user's port before any
 * traffic. They also check the error messages for malformed answers, the exact JSON of commands,
 * the reply shapes of the player probe and find_tab's waits.
 */
#include "launcher/browser/page_targets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_devtools_peer.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {

using namespace std::chrono_literals;
namespace {

using test_support::error_of;

using test_support::FakeDevToolsPeer;
using test_support::HttpTestServer;
using test_support::PeerConnection;
using test_support::TestResponse;

// The expected URL carries a query; each row changes one part of it, showing that query and
// fragment never matter while the host's case, an explicit port and user info do.
TEST(PageTargetsMatching, ComparesSchemeAuthorityAndPathOnly) {
  const std::string game = "https://minibia.com/play?pwa=1";
  struct Case {
    std::string current;
    bool matches;
  };
  const Case cases[] = {
      {"https://minibia.com/play?pwa=1", true},
      {"https://minibia.com/play", true},
      {"https://minibia.com/play/", true},
      {"https://minibia.com/play//", true},
      {"https://minibia.com/play?other=2#top", true},
      {"HTTPS://minibia.com/play", true},
      {"https://minibia.com/play/deeper", false},
      {"https://minibia.com/pla", false},
      {"http://minibia.com/play", false},
      {"https://Minibia.com/play", false},
      {"https://minibia.com:443/play", false},
      {"https://user@minibia.com/play", false},
      {"https://www.minibia.com/play", false},
      {"", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_matching_page(c.current, game), c.matches) << c.current;
  }
  // An empty path and "//" both normalise to "/", so a bare origin matches one with a trailing
  // slash in either direction.
  EXPECT_TRUE(is_matching_page("https://minibia.com", "https://minibia.com/"));
  EXPECT_TRUE(is_matching_page("https://minibia.com//", "https://minibia.com"));
}

// A stand-in browser: its /json endpoints on a test server, its browser endpoint on a fake peer.
struct FakeBrowser {
  HttpTestServer http;
  std::unique_ptr<FakeDevToolsPeer> peer;
  // commands is atomic and last_command is guarded by mutex, because the peer's handler writes
  // them while the test reads them.
  std::atomic<int> commands{0};
  std::string last_command;
  std::mutex mutex;

  FakeBrowser() {
    // Each connection accepts, reads one command, records its dump and answers with an empty
    // object, which both create_target and close_minibia_client accept.
    peer = std::make_unique<FakeDevToolsPeer>([this](PeerConnection& c) {
      c.accept();
      const auto command = c.read_command();
      {
        std::lock_guard<std::mutex> lock(mutex);
        last_command = command.dump();
      }
      ++commands;
      c.reply(command, nlohmann::ordered_json::object());
    });
    // Names the peer's URL, so browser_endpoint finds a loopback endpoint and commands reach the
    // peer; tests replace this document through version().
    version(R"({"Browser": "Fake/1", "webSocketDebuggerUrl": ")" +
            peer->url("/devtools/browser/fake") + "\"}");
  }
  void version(const std::string& body) {
    http.route("/json/version", TestResponse::json(200, body));
  }
  void list(const std::string& body) { http.route("/json/list", TestResponse::json(200, body)); }
  int port() const { return http.port(); }
};

TEST(PageTargetsFake, ListingKeepsOnlyPagesWithADebuggerUrlInOrder) {
  FakeBrowser browser;
  browser.list(R"([
    {"id": "1", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://localhost:1/a"},
    {"id": "2", "type": "browser_ui", "url": "http://g/play", "webSocketDebuggerUrl": "ws://localhost:1/b"},
    {"id": "3", "type": "page", "url": "http://g/play"},
    {"id": "4", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": ""},
    {"id": "5", "type": "service_worker", "url": "http://g/sw.js", "webSocketDebuggerUrl": "ws://localhost:1/c"},
    {"id": "6", "type": "page", "webSocketDebuggerUrl": "ws://localhost:1/d", "extra": {"kept": [1]}},
    {"id": "7", "type": "page", "url": "http://g/play/", "webSocketDebuggerUrl": "ws://localhost:1/e"},
    {"id": "8", "type": "page", "url": "http://g/lobby", "webSocketDebuggerUrl": "ws://localhost:1/f"},
    {"id": "9", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": null},
    {"id": "10", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://attacker.test:1/x"},
    {"id": "11", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://127.0.0.1.attacker.test:1/x"},
    {"id": "12", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://127.0.0.1:1@attacker.test:80/x"},
    {"id": "13", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "wss://127.0.0.1:1/x"},
    {"id": "14", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://10.0.0.1:1/x"},
    {"id": "15", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://[::1]:1/g"},
    {"id": "16", "type": "page", "url": "http://g/play", "webSocketDebuggerUrl": "ws://127.0.0.1:1/h"}
  ])");
  BrowserSettings settings;
  settings.http.user_agent = "PalVorn/9.9.9";
  std::vector<std::string> endpoints;
  const auto pages = list_page_targets(browser.port(), settings);
  for (const auto& p : pages) endpoints.push_back(p.web_socket_debugger_url);
  // Endpoints off 127.0.0.1 are never followed: the injection carries the secret. [::1] is
  // where the browser does not listen and any program may.
  EXPECT_EQ(endpoints, (std::vector<std::string>{"ws://localhost:1/a", "ws://localhost:1/d",
                                                 "ws://localhost:1/e", "ws://localhost:1/f",
                                                 "ws://127.0.0.1:1/h"}));
  EXPECT_EQ(pages[0].url, "http://g/play");
  EXPECT_EQ(pages[1].url, std::nullopt);  // no "url": matched as "", named "unknown"
  endpoints.clear();
  // With the query ignored and the trailing '/' stripped, entries 1, 7 and 16 match /play; entry 6
  // (no url, so "") and entry 8 (/lobby) do not.
  for (const auto& p : list_minibia_targets(browser.port(), "http://g/play?pwa=1", settings))
    endpoints.push_back(p.web_socket_debugger_url);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"ws://localhost:1/a", "ws://localhost:1/e",
                                                 "ws://127.0.0.1:1/h"}));
  EXPECT_TRUE(list_minibia_targets(browser.port(), "http://g/nowhere", settings).empty());
  // Two listings and one empty search make three requests, so each call fetched /json/list again;
  // the first request carries the configured User-Agent.
  ASSERT_EQ(browser.http.requests_to("/json/list").size(), 3u);
  EXPECT_EQ(browser.http.requests_to("/json/list")[0].header("User-Agent"), "PalVorn/9.9.9");
}

// Reports every listener as another user's, whatever the host and port, so
// require_own_devtools_port refuses every call.
platform::ListenerOwner another_user(platform::LoopbackHost, int) {
  return platform::ListenerOwner::OTHER_USER;
}

TEST(PageTargetsFake, DebugPortOfAnotherUserIsSentNothing) {
  FakeBrowser browser;
  browser.list(R"([{"type": "page", "url": "http://g/play", "webSocketDebuggerUrl": ")" +
               browser.peer->url() + "\"}]");
  BrowserSettings settings;
  settings.timeouts.listener_owner = another_user;
  const int port = browser.port();
  // Every operation that reaches the port is here, including those that go through
  // browser_endpoint before any WebSocket connection; each must throw ForeignDevToolsPort naming
  // the port.
  const std::function<void()> operations[] = {
      [&] { list_page_targets(port, settings); },
      [&] { list_minibia_targets(port, "http://g/play", settings); },
      [&] { create_target(port, "http://g/play", settings); },
      [&] { close_minibia_client(port, settings); },
      [&] { find_tab(port, "http://g/play", settings); },
      [&] { browser_endpoint(port, settings); },
  };
  for (const auto& operation : operations) {
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const ForeignDevToolsPort& e) {
      EXPECT_EQ(e.port(), port);
      EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + " of 127.0.0.1"),
                std::string::npos)
          << e.what();
    }
  }
  // No HTTP request and no peer connection at all show that the owner check runs before any
  // traffic, not after a reply.
  EXPECT_EQ(browser.http.request_count(), 0u);
  EXPECT_EQ(browser.peer->connection_count(), 0u);
}

TEST(PageTargetsFake, DevToolsRequestsGoToTheIpv4LoopbackLiteral) {
  EXPECT_EQ(devtools_http_url(9222, "/json/list"), "http://127.0.0.1:9222/json/list");
}

TEST(PageTargetsFake, UnexpectedAnswersGiveTheirMessages) {
  FakeBrowser browser;
  // An object, a string, a number and null: every non-array list answer gives the same message.
  for (const char* body : {R"({"pages": []})", "\"text\"", "12", "null"}) {
    browser.list(body);
    EXPECT_EQ(error_of([&] { list_page_targets(browser.port()); }),
              "Chrome returned an unexpected tab list.")
        << body;
  }
  // A missing member, a non-string member, an array and a bare string all count as no endpoint,
  // for both commands.
  for (const char* body :
       {R"({"Browser": "x"})", R"({"webSocketDebuggerUrl": 5})", "[]", "\"ws://x\""}) {
    browser.version(body);
    EXPECT_EQ(error_of([&] { create_target(browser.port(), "http://g/play"); }),
              "Chrome did not expose a browser DevTools WebSocket URL.")
        << body;
    EXPECT_EQ(error_of([&] { close_minibia_client(browser.port()); }),
              "Chrome did not expose a browser DevTools WebSocket URL.")
        << body;
  }
  // An endpoint named off loopback, by host name or by private address, is quoted in the message
  // and is never connected to.
  for (const char* url : {"ws://attacker.test:9222/devtools/browser/x", "ws://192.168.1.5:1/b"}) {
    browser.version(std::string(R"({"webSocketDebuggerUrl": ")") + url + "\"}");
    EXPECT_EQ(error_of([&] { create_target(browser.port(), "http://g/play"); }),
              std::string("Chrome named a DevTools WebSocket URL off this computer: ") + url);
  }
  // No command reached the peer across all of these failures.
  EXPECT_EQ(browser.commands, 0);
}

TEST(PageTargetsFake, RefusedDebugPortStaysRecognisable) {
  // A closed port must surface as a refused NetworkError, not be turned into the tab-list message.
  const int port = test_support::unused_loopback_port();
  try {
    list_page_targets(port);
    FAIL() << "listed pages on a closed port";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.refused()) << e.what();
  }
}

// Commands are serialised compactly, with params in insertion order because Json is ordered_json;
// Browser.close with no params still sends an empty params object, and each id is 1 because each
// command has its own connection.
TEST(PageTargetsFake, BrowserCommandsCarryTheirParamsInOrder) {
  FakeBrowser browser;
  create_target(browser.port(), "http://g/play?pwa=1");
  // Waiting until the peer's handler has finished settles last_command before it is read.
  ASSERT_TRUE(browser.peer->wait_scripts_done());
  EXPECT_EQ(
      browser.last_command,
      R"({"id":1,"method":"Target.createTarget","params":{"url":"http://g/play?pwa=1","newWindow":true}})");
  close_minibia_client(browser.port());
  ASSERT_TRUE(browser.peer->wait_scripts_done());
  EXPECT_EQ(browser.last_command, R"({"id":1,"method":"Browser.close","params":{}})");
}

// Only a boolean at result.result.value gives an answer; a null, a string or a number there, a
// missing level, an array result and an error reply all give absent.
TEST(PageTargetsFake, PlayerProbeAnswersFromTheReplyShape) {
  struct Case {
    std::string reply;  // what the page endpoint answers to the probe
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {R"({"id": 1, "result": {"result": {"type": "boolean", "value": true}}})", true},
      {R"({"id": 1, "result": {"result": {"type": "boolean", "value": false}}})", false},
      {R"({"id": 1, "result": {"result": {"type": "object", "subtype": "null", "value": null}}})",
       std::nullopt},
      {R"({"id": 1, "result": {"result": {"type": "string", "value": "true"}}})", std::nullopt},
      {R"({"id": 1, "result": {"result": {"type": "number", "value": 1}}})", std::nullopt},
      {R"({"id": 1, "result": {"result": {"type": "object"}, "exceptionDetails": {}}})",
       std::nullopt},
      {R"({"id": 1, "result": []})", std::nullopt},
      {R"({"id": 1})", std::nullopt},
      {R"({"id": 1, "error": {"code": -32000, "message": "no context"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string probe;
    // Each case starts its own peer, which records the raw probe frame, sends the case's reply and
    // then waits for the client to close.
    FakeDevToolsPeer page([&](PeerConnection& conn) {
      conn.accept();
      probe = conn.read_frame().payload;
      conn.send_text(c.reply);
      conn.wait_closed();
    });
    // No url is needed: only the endpoint is used by the probe.
    const PageTarget tab{std::nullopt, page.url()};
    EXPECT_EQ(target_has_player(tab), c.answer) << c.reply;
    // The handler blocks in wait_closed, so this fails when target_has_player leaves the
    // connection open.
    ASSERT_TRUE(page.wait_scripts_done()) << "the connection stays open: " << c.reply;
    EXPECT_EQ(
        probe,
        R"({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "window.gameClient == null ? null : window.gameClient.player == null ? false : true", "returnByValue": true}})");
  }
}

TEST(PageTargetsFake, PlayerProbeWithAFailingEndpoint) {
  // A connect failure reaches the caller; a command that times out is absent.
  const std::string refused =
      "ws://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/devtools/page/1";
  // The endpoint names a port with no listener, so connecting fails and the NetworkError passes
  // through rather than becoming absent.
  EXPECT_THROW(target_has_player(PageTarget{std::nullopt, refused}), NetworkError);
  BrowserSettings settings;
  settings.timeouts = {5s, 200ms};
  // Reads the probe and never replies, so the call ends on a time-out; the short time-outs keep
  // the test quick, and the result must be absent.
  FakeDevToolsPeer mute([](PeerConnection& c) {
    c.accept();
    c.read_frame();
    c.wait_closed();
  });
  EXPECT_EQ(target_has_player(PageTarget{std::nullopt, mute.url()}, settings), std::nullopt);
  EXPECT_TRUE(mute.wait_scripts_done());
}

TEST(PageTargetsFake, FindTabWithoutUrlOpensBlankAndFailsWhenNoPageComes) {
  FakeBrowser browser;
  browser.list("[]");
  BrowserSettings settings;
  // An empty list before and after opening gives exactly two listings, showing that the empty-URL
  // path looks once more after its sleep instead of polling.
  settings.find_tab = {10s, 250ms, 100ms};
  EXPECT_EQ(error_of([&] { find_tab(browser.port(), "", settings); }),
            "Chrome opened no debuggable page.");
  EXPECT_EQ(
      browser.last_command,
      R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","newWindow":true}})");
  EXPECT_EQ(browser.http.requests_to("/json/list").size(), 2u);
}

TEST(PageTargetsFake, FindTabFailsWhenNoMatchingPageComesWithinItsWait) {
  FakeBrowser browser;
  browser.list(
      R"([{"type": "page", "url": "http://g/lobby", "webSocketDebuggerUrl": "ws://localhost:1/a"}])");
  BrowserSettings settings;
  settings.find_tab = {500ms, 100ms, 500ms};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { find_tab(browser.port(), "http://g/play?pwa=1", settings); }),
            "Chrome opened no debuggable Minibia page for http://g/play?pwa=1.");
  // The elapsed time reaching 500 ms shows the loop waited out the matching wait before throwing;
  // a single command shows the target was opened once, not on every poll.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(browser.commands, 1);
  // One listing before opening, then one every 0.1 seconds for half a second: five on an idle
  // machine. Three or more shows the polling goes on through the wait however slow each listing
  // is (a wait that gave up after one look, or polled once a second, makes two at most).
  EXPECT_GE(browser.http.requests_to("/json/list").size(), 3u);
}

}  // namespace
}  // namespace palvorn::browser
