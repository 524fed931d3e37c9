// The identity check of DevTools endpoints: a debug port whose listener belongs to another user,
// or whose owner the system cannot tell, is sent nothing, neither a WebSocket handshake nor the
// requests of the browser stage.
#include "launcher/browser/devtools_port.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/browser/browser_stage.h"
#include "launcher/browser/ws_client.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_devtools_peer.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

using test_support::error_of;
using test_support::FakeDevToolsPeer;
using test_support::PeerConnection;

// Each lookup ignores host and port and reports one fixed owner, so the check fails whatever
// actually listens on the peer's port.
platform::ListenerOwner another_user(platform::LoopbackHost, int) {
  return platform::ListenerOwner::OTHER_USER;
}
platform::ListenerOwner owner_unknown(platform::LoopbackHost, int) {
  return platform::ListenerOwner::UNKNOWN;
}

TEST(DevToolsPort, AWebSocketToAPortOfAnotherUserOrOfUnknownOwnerIsNeverConnected) {
  // The peer accepts every connection it gets, so connection_count at the end shows whether any
  // handshake got through the check.
  FakeDevToolsPeer peer([](PeerConnection& c) { c.accept(); });
  const std::string port = std::to_string(peer.port());
  struct Case {
    ListenerOwnerLookup lookup;
    std::string message;
  };
  // The expected texts repeat foreign_port_message word for word, so a change to that wording has
  // to be made in both places.
  const Case cases[] = {
      {another_user, "A program of another user listens on port " + port +
                         " of 127.0.0.1, where the browser's debug port should be. PalVorn sends "
                         "it nothing. Close that program, or start PalVorn with another "
                         "--debug-port."},
      {owner_unknown, "PalVorn cannot tell which user's program listens on port " + port +
                          " of 127.0.0.1, so it sends it nothing. Close that program, or start "
                          "PalVorn with another --debug-port."},
  };
  for (const auto& c : cases) {
    DevToolsTimeouts timeouts;
    timeouts.listener_owner = c.lookup;
    // Both host spellings are tried, and each must fail with the same message naming the peer's
    // port.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // The error is expected from constructing the WebSocket itself, before any handshake.
      EXPECT_EQ(
          error_of([&] { DevToolsWebSocket ws(peer.url("/devtools/page/1", host), timeouts); }),
          c.message);
    }
  }
  // Zero after all four attempts (two owners times two hosts) shows the check ran before any
  // connection was opened.
  EXPECT_EQ(peer.connection_count(), 0u);
}

TEST(DevToolsPort, ADebugPortOfAnotherUserEndsTheBrowserStageAndIsSentNothing) {
  test_support::HttpTestServer debug;
  // A valid /json/version reply, so a stage that skipped the check would find an endpoint and
  // carry on.
  debug.route("/json/version", test_support::TestResponse::json(
                                   200, R"({"webSocketDebuggerUrl": "ws://127.0.0.1:1/b"})"));
  BrowserSettings settings;
  settings.timeouts.listener_owner = another_user;
  test_support::TempDir profile("palvorn-profile");
  config::LaunchOptions options;
  options.debug_port = debug.port();
  // This profile directory does not exist yet, so its absence afterwards shows the stage ended
  // before preparing it.
  options.profile = (profile.path() / "new").string();
  options.url = "http://g/play";
  // Both starting a browser and attaching to a running one must run the owner check first.
  for (bool attach : {false, true}) {
    options.attach = attach;
    try {
      run_browser_stage(options, settings);
      ADD_FAILURE() << "no failure, attach " << attach;
    } catch (const ForeignDevToolsPort& e) {
      EXPECT_EQ(e.port(), debug.port());
    }
  }
  // Zero requests means not even /json/version was fetched from the debug port.
  EXPECT_EQ(debug.request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(profile.path() / "new"));
}

}  // namespace
}  // namespace palvorn::browser
