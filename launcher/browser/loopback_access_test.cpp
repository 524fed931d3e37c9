/*
 * Tests origin normalisation, the merge of an allow entry into a profile's Preferences, and
 * LoopbackGrant against a fake browser. The Preferences tests write a file into a temporary
 * profile and run allow_loopback_in_preferences with a fixed clock. They then compare the parsed
 * result, or the raw text where any rewrite must count as a failure. The grant tests use
 * FakeBrowserEndpoint, whose /json/version points at a WebSocket peer that answers one command and
 * then holds the connection. Counting connections, commands and /json/version requests shows when
 * ensure sends a grant again.
 */
#include "launcher/browser/loopback_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_devtools_peer.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::browser {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::FakeDevToolsPeer;
using test_support::HttpTestServer;
using test_support::PeerConnection;
using test_support::TempDir;
using test_support::TestResponse;

TEST(WebOrigin, NormalisesTheWayTheBrowserDoes) {
  struct Case {
    std::string url;
    std::string serialized;  // empty: no web origin
    std::string pattern;
  };
  const Case cases[] = {
      {"https://minibia.com/play?pwa=1", "https://minibia.com", "https://minibia.com:443"},
      {"HTTPS://MiniBia.COM:443/play", "https://minibia.com", "https://minibia.com:443"},
      {"http://127.0.0.1:34407/play", "http://127.0.0.1:34407", "http://127.0.0.1:34407"},
      {"http://game.test/", "http://game.test", "http://game.test:80"},
      {"http://game.test:/play", "http://game.test", "http://game.test:80"},
      {"https://game.test:80/", "https://game.test:80", "https://game.test:80"},
      {"http://[::1]:3000/play", "http://[::1]:3000", "http://[::1]:3000"},
      {"", "", ""},
      {"about:blank", "", ""},
      {"file:///play", "", ""},
      {"ws://game.test/", "", ""},
      {"https:///play", "", ""},
      {"https://game.test:0/", "", ""},
      {"https://game.test:65536/", "", ""},
      {"https://game.test:44x/", "", ""},
  };
  for (const auto& c : cases) {
    const auto origin = web_origin_of(c.url);
    // ASSERT stops at the first row whose presence is wrong, because the comparisons below would
    // mean nothing for it.
    ASSERT_EQ(origin.has_value(), !c.serialized.empty()) << c.url;
    if (!origin) continue;
    EXPECT_EQ(origin->serialized(), c.serialized) << c.url;
    EXPECT_EQ(origin->pattern(), c.pattern) << c.url;
  }
}

// 2026-12-15T12:00:00Z as the browser writes it: microseconds since 1601-01-01.
constexpr std::int64_t NOW_UNIX = 1797336000;
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(NOW_UNIX));
// (1797336000 + 11644473600) = 13441809600 seconds since 1601, times 1000000, gives
// "13441809600000000", the text browser_time_text makes for NOW.
const std::string NOW_TEXT = std::to_string((NOW_UNIX + 11644473600LL) * 1000000LL);
const std::string GAME = "https://minibia.com/play?pwa=1";

Json parsed(const std::string& text) { return Json::parse(text); }

TEST(LoopbackPreferences, AllowEntryReplacesABlockOfTheGameOriginAlone) {
  TempDir profile;
  // A profile as the browser leaves it after refusing two origins, with other preferences that
  // must keep their meaning: nested objects, large numbers, non-ASCII text, arrays.
  profile.write_file(
      "Default/Preferences",
      R"({"browser":{"window_placement":{"left":10,"maximized":false}},)"
      R"("profile":{"name":"Joueur \u00e9t\u00e9 ☃","exit_type":"Normal",)"
      R"("content_settings":{"exceptions":{"loopback_network":{)"
      R"("https://minibia.com:443,*":{"last_modified":"13441812605093131","setting":2},)"
      R"("https://other.test:443,*":{"last_modified":"13441812606008492","setting":2}},)"
      R"("notifications":{"https://minibia.com:443,*":{"setting":2}}}}},)"
      R"("counts":[1,2.5,18446744073709551615,-9223372036854775808],"flag":null})");
  // Only the game origin's Block in loopback_network should become setting 1 with NOW's stamp. The
  // other origin's Block, the notifications entry under the same pattern, and the integers at the
  // 64-bit limits must come back unchanged.
  EXPECT_TRUE(allow_loopback_in_preferences(profile.path(), GAME, NOW));
  Json expected = parsed(profile.read_file("Default/Preferences"));
  Json want =
      parsed(R"({"browser":{"window_placement":{"left":10,"maximized":false}},)"
             R"("profile":{"name":"Joueur \u00e9t\u00e9 ☃","exit_type":"Normal",)"
             R"("content_settings":{"exceptions":{"loopback_network":{)"
             R"("https://minibia.com:443,*":{"last_modified":")" +
             NOW_TEXT +
             R"(","setting":1},)"
             R"("https://other.test:443,*":{"last_modified":"13441812606008492","setting":2}},)"
             R"("notifications":{"https://minibia.com:443,*":{"setting":2}}}}},)"
             R"("counts":[1,2.5,18446744073709551615,-9223372036854775808],"flag":null})");
  // Compared as parsed JSON, so member order and spacing in the written file do not matter here.
  EXPECT_EQ(expected, want);
  // Non-ASCII text is written as UTF-8, as the browser writes it.
  EXPECT_NE(profile.read_file("Default/Preferences").find("Joueur été ☃"), std::string::npos);
}

TEST(LoopbackPreferences, AMissingFileIsCreatedWithTheEntryOnly) {
  TempDir dir;
  const fs::path profile = dir / "fresh/profile";
  // Neither the profile nor its Default directory exists yet, so replace_file has to create both
  // before writing.
  EXPECT_TRUE(allow_loopback_in_preferences(profile, "http://127.0.0.1:4000/play", NOW));
  EXPECT_EQ(parsed(dir.read_file("fresh/profile/Default/Preferences")),
            parsed(R"({"profile":{"content_settings":{"exceptions":{"loopback_network":{)"
                   R"("http://127.0.0.1:4000,*":{"last_modified":")" +
                   NOW_TEXT + R"(","setting":1}}}}}})"));
  // A new file gets owner read and write only; masking with perms::all drops the file type and
  // special bits from the comparison.
  EXPECT_EQ(fs::status(preferences_path(profile)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(profile / "Default"), fs::directory_iterator()),
            1);
}

TEST(LoopbackPreferences, FilesItCannotMergeIntoAreLeftUntouched) {
  struct Case {
    const char* name;
    std::string text;
    bool result;
  };
  // An entry already at setting 1 returns true without writing, so even its "1" time stamp
  // survives byte for byte.
  const std::string allowed =
      R"({"profile":{"content_settings":{"exceptions":{"loopback_network":{)"
      R"("https://minibia.com:443,*":{"last_modified":"1","setting":1}}}}}})";
  // Every false case stops before writing: the text does not parse, the root is not an object, or
  // the profile.content_settings.exceptions path holds a non-object.
  const Case cases[] = {
      {"not JSON", "{\"profile\": {", false},
      {"empty", "", false},
      {"an array", "[1, 2]", false},
      {"a text on the path", R"({"profile": {"content_settings": "managed"}})", false},
      {"a list on the path", R"({"profile": {"content_settings": {"exceptions": []}}})", false},
      {"already allowed", allowed, true},
  };
  for (const auto& c : cases) {
    TempDir profile;
    profile.write_file("Default/Preferences", c.text);
    EXPECT_EQ(allow_loopback_in_preferences(profile.path(), GAME, NOW), c.result) << c.name;
    // Raw text is compared, not parsed JSON, so any rewrite at all would fail here even if it were
    // equivalent.
    EXPECT_EQ(profile.read_file("Default/Preferences"), c.text) << c.name;
  }
}

TEST(LoopbackPreferences, AGameUrlWithoutAWebOriginWritesNothing) {
  // web_origin_of gives no origin for these, so the function returns before the Default directory
  // is created.
  for (const char* url : {"", "about:blank", "file:///play"}) {
    TempDir profile;
    EXPECT_FALSE(allow_loopback_in_preferences(profile.path(), url, NOW)) << url;
    EXPECT_FALSE(fs::exists(profile / "Default")) << url;
  }
}

// A browser's /json/version and its browser endpoint. Each connection reads one command,
// answers it (with an error when `error_code` is set) and then stays open until the client
// closes it or the test makes the browser exit.
struct FakeBrowserEndpoint {
  HttpTestServer http;
  // Zero makes the peer answer with an empty result; any other value is sent back as the reply's
  // error code.
  std::atomic<int> error_code{0};
  // Set by exit_browser so that every connection script leaves its wait loop and closes, as when a
  // browser exits.
  std::atomic<bool> exit_now{false};
  std::mutex mutex;
  // Each received command as dumped JSON, guarded by mutex because the peer's scripts and sent()
  // both touch it.
  std::vector<std::string> commands;
  std::unique_ptr<FakeDevToolsPeer> peer;

  FakeBrowserEndpoint() {
    peer = std::make_unique<FakeDevToolsPeer>([this](PeerConnection& c) {
      c.accept();
      const Json command = c.read_command();
      {
        std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(command.dump());
      }
      if (error_code == 0) {
        c.reply(command, Json::object());
      } else {
        c.send_text(Json{{"id", command["id"]},
                         {"error", {{"code", error_code.load()}, {"message", "refused"}}}}
                        .dump());
      }
      // Polls every 0.05 seconds so a set exit_now is seen soon; a close from the client ends the
      // loop as well.
      while (!exit_now && !c.wait_closed(0.05)) {
      }
      c.close();
    });
    // /json/version names the peer's browser endpoint, which is the URL ensure connects to.
    http.route("/json/version",
               TestResponse::json(200, R"({"webSocketDebuggerUrl": ")" +
                                           peer->url("/devtools/browser/fake") + "\"}"));
  }
  // Ends every open connection the way an exiting browser does.
  void exit_browser() {
    // Waits until every script has returned, then clears the flag so the next connection stays
    // open again.
    exit_now = true;
    ASSERT_TRUE(peer->wait_scripts_done());
    exit_now = false;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands;
  }
};

TEST(LoopbackGrantFake, GrantsTheGameOriginOncePerBrowser) {
  FakeBrowserEndpoint browser;
  // The grant is given the HTTP server's port; the WebSocket peer is reached only through the URL
  // that /json/version returns.
  LoopbackGrant grant(browser.http.port(), GAME);
  EXPECT_EQ(grant.origin(), "https://minibia.com");
  grant.ensure();
  EXPECT_TRUE(grant.granted());
  grant.ensure();  // the same browser still holds the connection: nothing is sent
  EXPECT_EQ(browser.peer->connection_count(), 1u);

  // Once the peer has closed, ensure sees the held connection as closed, drops it and grants again
  // over a new one.
  browser.exit_browser();
  grant.ensure();  // a new browser on the debug port
  EXPECT_TRUE(grant.granted());
  EXPECT_EQ(browser.peer->connection_count(), 2u);
  const std::string command =
      R"({"id":1,"method":"Browser.setPermission","params":{"permission":)"
      R"({"name":"loopback-network"},"setting":"granted","origin":"https://minibia.com"}})";
  // Both commands carry id 1, each being the first command on a fresh connection.
  EXPECT_EQ(browser.sent(), (std::vector<std::string>{command, command}));
  // Two fetches show that each new connection looks up the browser endpoint again.
  EXPECT_EQ(browser.http.requests_to("/json/version").size(), 2u);
}

TEST(LoopbackGrantFake, ABrowserThatDoesNotKnowThePermissionIsNoFailure) {
  FakeBrowserEndpoint browser;
  // DEVTOOLS_INVALID_PARAMS is the one error code that ensure swallows as a browser without the
  // permission.
  browser.error_code = static_cast<int>(DEVTOOLS_INVALID_PARAMS);
  LoopbackGrant grant(browser.http.port(), GAME);
  grant.ensure();
  EXPECT_FALSE(grant.granted());
  grant.ensure();  // that browser is not asked again
  // One connection in total: the refusing browser's connection was kept open, so the second ensure
  // returned early.
  EXPECT_EQ(browser.peer->connection_count(), 1u);
}

TEST(LoopbackGrantFake, OtherFailuresPassThrough) {
  FakeBrowserEndpoint browser;
  // Any code other than DEVTOOLS_INVALID_PARAMS is rethrown by ensure.
  browser.error_code = -32000;
  LoopbackGrant grant(browser.http.port(), GAME);
  // The message is the reply's error object printed with a two-space indent.
  EXPECT_EQ(error_of([&] { grant.ensure(); }),
            "{\n  \"code\": -32000,\n  \"message\": \"refused\"\n}");
  EXPECT_FALSE(grant.granted());

  // A missing key, a non-string URL and a non-object body each count as no browser endpoint.
  for (const char* body : {R"({"Browser": "x"})", R"({"webSocketDebuggerUrl": 5})", "[]"}) {
    browser.http.route("/json/version", TestResponse::json(200, body));
    EXPECT_EQ(error_of([&] { grant.ensure(); }),
              "Chrome did not expose a browser DevTools WebSocket URL.")
        << body;
  }

  // Nothing listens on this port, so the request to the debug port is refused and surfaces as a
  // NetworkError with refused() set.
  LoopbackGrant nobody(test_support::unused_loopback_port(), GAME);
  try {
    nobody.ensure();
    FAIL() << "granted on a closed port";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.refused()) << e.what();
  }
}

TEST(LoopbackGrantFake, ABrowserEndpointOff127001IsRefusedLikeEveryOtherDevToolsConnection) {
  FakeBrowserEndpoint browser;
  const std::string port = std::to_string(browser.peer->port());
  LoopbackGrant grant(browser.http.port(), GAME);
  for (const std::string& url :
       {"ws://[::ffff:127.0.0.1]:" + port + "/devtools/browser/fake",
        "ws://[::1]:" + port + "/devtools/browser/fake", "ws://127.1:" + port + "/devtools/b"}) {
    browser.http.route("/json/version",
                       TestResponse::json(200, R"({"webSocketDebuggerUrl": ")" + url + "\"}"));
    EXPECT_EQ(error_of([&] { grant.ensure(); }),
              "Chrome named a DevTools WebSocket URL off this computer: " + url);
  }
  EXPECT_FALSE(grant.granted());
  // No connection reached the peer for any of the three URLs.
  EXPECT_EQ(browser.peer->connection_count(), 0u);
}

TEST(LoopbackGrantFake, AGameUrlWithoutAWebOriginAsksNothing) {
  FakeBrowserEndpoint browser;
  // An empty game URL has no web origin, so every ensure returns at once.
  LoopbackGrant grant(browser.http.port(), "");
  grant.ensure();
  EXPECT_FALSE(grant.granted());
  EXPECT_EQ(grant.origin(), "");
  // Zero requests means not even /json/version was fetched.
  EXPECT_EQ(browser.http.request_count(), 0u);
}

}  // namespace
}  // namespace palvorn::browser
