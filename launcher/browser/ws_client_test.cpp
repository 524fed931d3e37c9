/*
 * Tests for DevToolsWebSocket run a client against a FakeDevToolsPeer. The peer's script plays the
 * far side of each connection and records what the client sent, while the test body builds
 * clients, issues call() and checks the returned JSON or the thrown message. Tests that gather
 * data on the peer side guard it with a mutex and call wait_scripts_done before reading it, so the
 * scripts have finished before the assertions run. The cases cover the handshake text, URL checks,
 * time-outs, message ids, frame length forms and masks, reply matching, error replies, closing,
 * and malformed or oversized frames.
 */
#include "launcher/browser/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "launcher/platform/errors.h"
#include "launcher/util/base64.h"
#include "palvorn_settings.h"
#include "tests/support/error_of.h"
#include "tests/support/fake_devtools_peer.h"
#include "tests/support/http_test_server.h"

namespace palvorn::browser {

using namespace std::chrono_literals;
namespace {

using test_support::error_of;

using test_support::ClientFrame;
using test_support::FakeDevToolsPeer;
using test_support::PeerConnection;

// The message of the Error that `f` throws; fails the test when it throws nothing.
struct WsClientTest : ::testing::Test {};

// The defaults must be 5 s to connect and 30 s per command, and BrowserSettings must carry the
// same command default.
TEST_F(WsClientTest, DefaultTimeOutsAreFiveAndThirtySeconds) {
  EXPECT_EQ(DevToolsTimeouts{}.connect, 5s);
  EXPECT_EQ(DevToolsTimeouts{}.command, 30s);
  EXPECT_EQ(BrowserSettings{}.timeouts.command, 30s);
}

// The handshake must consist of exactly the request line, Host, Upgrade, Connection, key and
// version lines, closed by a blank line. The Host header carries the host name exactly as the URL
// writes it, so localhost stays localhost rather than becoming an address.
TEST_F(WsClientTest, HandshakeIsExactlyTheSixLinesWithTheAuthorityAsWritten) {
  std::mutex mutex;
  std::vector<std::string> requests;
  FakeDevToolsPeer peer([&](PeerConnection& c) {
    const std::string request = c.accept();
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
  });
  const std::string port = std::to_string(peer.port());
  struct Case {
    std::string url, request_line, host;
  };
  const Case cases[] = {
      {peer.url("/devtools/page/ABC", "127.0.0.1"), "GET /devtools/page/ABC HTTP/1.1",
       "Host: 127.0.0.1:" + port},
      {peer.url("/devtools/browser/x?y=1&z", "localhost"), "GET /devtools/browser/x?y=1&z HTTP/1.1",
       "Host: localhost:" + port},
      {peer.url("/", "localhost"), "GET / HTTP/1.1", "Host: localhost:" + port},
  };
  for (const auto& c : cases) {
    // Each client only connects and is destroyed without sending a command, so its message id
    // stays 0.
    DevToolsWebSocket ws(c.url);
    EXPECT_EQ(ws.message_id(), 0);
  }
  ASSERT_TRUE(peer.wait_scripts_done());
  ASSERT_EQ(requests.size(), 3u);
  // Group 3 captures the key: 22 base64 characters plus '==' encode exactly 16 bytes, which is
  // checked again after decoding.
  const std::regex shape(
      "(GET [^\r]*)\r\n(Host: [^\r]*)\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The peer records each connection on its own thread, so the order of `requests` is not the
  // order of the connections: each case is looked up by its request line.
  std::set<std::string> keys;
  for (const auto& c : cases) {
    auto found = std::find_if(requests.begin(), requests.end(), [&](const std::string& r) {
      // rfind from position 0 acts as a prefix test: it matches only a request that starts with
      // this request line and its CRLF.
      return r.rfind(c.request_line + "\r\n", 0) == 0;
    });
    ASSERT_NE(found, requests.end()) << c.request_line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*found, m, shape)) << *found;
    EXPECT_EQ(m[2], c.host);
    EXPECT_EQ(util::base64_decode(m[3].str())->size(), 16u);
    keys.insert(m[3]);
  }
  EXPECT_EQ(keys.size(), 3u) << "every handshake takes a fresh key";
}

// Only the lowercase ws scheme passes: wss, http and an uppercase WS each fail with the URL in the
// message. The peer's connection count of zero shows the check happens before any connect.
TEST_F(WsClientTest, OnlyPlainWsUrlsAreAccepted) {
  FakeDevToolsPeer peer([](PeerConnection& c) { c.accept(); });
  const std::string port = std::to_string(peer.port());
  for (const std::string& url : {"wss://127.0.0.1:" + port + "/devtools/page/1",
                                 "http://127.0.0.1:" + port + "/devtools/page/1",
                                 "WS://127.0.0.1:" + port + "/devtools/page/1"}) {
    EXPECT_EQ(error_of([&] { DevToolsWebSocket ws(url); }), "Unsupported WebSocket URL: " + url);
  }
  EXPECT_EQ(peer.connection_count(), 0u);
}

// Each URL breaks a required part: no path, no port, a non-numeric port, or a port above 65535.
// Every one must throw an Error.
TEST_F(WsClientTest, MalformedUrlsFailWithoutConnecting) {
  for (const char* url :
       {"ws://127.0.0.1:9222", "ws://127.0.0.1/devtools", "ws://h:port/x", "ws://h:99999/x"}) {
    EXPECT_THROW(DevToolsWebSocket ws(url), Error) << url;
  }
}

// Connecting to a port where nothing listens must surface as a NetworkError whose refused() is
// true, not as a generic Error.
TEST_F(WsClientTest, RefusedConnectStaysRecognisable) {
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/devtools/page/1";
  try {
    DevToolsWebSocket ws(url);
    FAIL() << "connected";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.refused()) << e.what();
  }
}

// Every reply the client must reject ends in the same message. The peer then confirms with
// wait_closed that the client closed its side of the socket after rejecting.
TEST_F(WsClientTest, RejectedHandshakesCloseTheStream) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> reply;
  };
  const Case cases[] = {
      {"status other than 101",
       [](PeerConnection& c) {
         std::string reply = PeerConnection::accept_reply(c.read_handshake());
         // Offset 9 is where the three-digit status begins in an HTTP/1.1 status line, so this
         // turns an otherwise valid reply into a 403.
         reply.replace(9, 3, "403");
         c.send_raw(reply);
       }},
      {"101 with another accept value",
       [](PeerConnection& c) {
         c.read_handshake();
         // The status is a correct 101, but the accept value is not the one derived from this
         // request's key.
         c.send_raw(
             "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
             "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       }},
      {"empty reply",
       [](PeerConnection& c) {
         c.read_handshake();
         c.close();
       }},
      {"accept value only after the first read",
       [](PeerConnection& c) {
         // The accept header arrives 300 ms after the first part of the reply, in a second send,
         // and the connection must still be rejected, so the client judges the reply from its
         // first read.
         const std::string reply = PeerConnection::accept_reply(c.read_handshake());
         const auto split = reply.find("Sec-WebSocket-Accept");
         c.send_raw(reply.substr(0, split));
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         c.send_raw(reply.substr(split));
       }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> closed{false};
    FakeDevToolsPeer peer([&](PeerConnection& conn) {
      c.reply(conn);
      // The result of wait_closed is kept so the test thread can assert after the throw that the
      // client closed.
      closed = conn.wait_closed();
    });
    EXPECT_EQ(error_of([&] { DevToolsWebSocket ws(peer.url()); }),
              "Chrome rejected the DevTools WebSocket connection.")
        << c.name;
    ASSERT_TRUE(peer.wait_scripts_done()) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// Both time-outs honour the DevToolsTimeouts passed in. A peer that never answers the handshake
// trips SocketTimeout well under 3 s, and a peer that never answers a command fails the call.
TEST_F(WsClientTest, HandshakeAndCommandTimeOutsCanBeShortened) {
  const DevToolsTimeouts short_timeouts{300ms, 300ms};
  {
    FakeDevToolsPeer silent([](PeerConnection& c) {
      c.read_handshake();
      c.wait_closed();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(DevToolsWebSocket ws(silent.url(), short_timeouts), SocketTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // This peer completes the handshake and reads one command but never answers; each client in the
  // loop opens its own connection to it.
  FakeDevToolsPeer mute([](PeerConnection& c) {
    c.accept();
    c.read_frame();
    c.wait_closed();
  });
  struct Case {
    std::string method, message;
  };
  // Runtime.evaluate times out with the permissions message, while any other method gets the
  // generic text naming the method and 0.3 seconds.
  const Case cases[] = {
      {"Runtime.evaluate",
       std::string("Chrome did not grant the required browser permissions. Reset the permissions "
                   "for Minibia in Chrome, close all Chrome and PalVorn windows, then try again "
                   "and accept the browser permission prompt. Follow this guide: ") +
           settings::SUPPORT_GUIDE_URL},
      {"Target.createTarget", "Chrome did not finish Target.createTarget within 0.3 seconds."},
  };
  // The connection itself gets a long wait here, so that only the command's time-out is met
  // however slow the machine is at connecting.
  const DevToolsTimeouts short_command{10s, 300ms};
  for (const auto& c : cases) {
    DevToolsWebSocket ws(mute.url(), short_command);
    EXPECT_EQ(error_of([&] { ws.call(c.method); }), c.message);
  }
}

// Ids count from 1 again on each new connection, and a call without params sends an empty object.
// The recorded texts must match byte for byte, which pins the key order id, method, params and the
// separators.
TEST_F(WsClientTest, IdsStartAtOnePerConnectionAndParamsDefaultToAnEmptyObject) {
  std::mutex mutex;
  std::vector<std::string> texts;
  FakeDevToolsPeer peer([&](PeerConnection& c) {
    c.accept();
    for (int i = 0; i < 2; ++i) {
      const ClientFrame f = c.read_frame();
      {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(f.payload);
      }
      // The reply is built from the parsed command, so it carries that command's id, as the
      // equality check on the second call shows; n is the command's order on this connection.
      c.reply(nlohmann::ordered_json::parse(f.payload), {{"n", i}});
    }
  });
  for (int connection = 0; connection < 2; ++connection) {
    DevToolsWebSocket ws(peer.url());
    EXPECT_EQ(ws.call("Runtime.enable")["result"]["n"], 0);
    EXPECT_EQ(ws.message_id(), 1);
    EXPECT_EQ(ws.call("Runtime.evaluate", Json{{"expression", "1 + 1"}, {"returnByValue", true}}),
              Json::parse(R"({"id": 2, "result": {"n": 1}})"));
  }
  ASSERT_TRUE(peer.wait_scripts_done());
  const std::vector<std::string> expected = {
      R"({"id": 1, "method": "Runtime.enable", "params": {}})",
      R"({"id": 2, "method": "Runtime.evaluate", "params": {"expression": "1 + 1", "returnByValue": true}})",
  };
  ASSERT_EQ(texts.size(), 4u);
  // Both connections must send the same two texts, which shows the ids restart at 1.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(texts[i], expected[i % 2]);
}

// The length field changes form at the frame boundaries: up to 125 fits in the low 7 bits of byte
// 1, 126 through 65535 use the 16-bit form marked by 126, and 65536 and up use the 64-bit form
// marked by 127. The mask bit 0x80 is set in each case, so 0xFE is 0x80 | 126 and 0xFF is 0x80 |
// 127.
TEST_F(WsClientTest, ClientFramesAreMaskedWithTheRightLengthForm) {
  // Command texts of exactly these many bytes, padded through the method name.
  const std::string skeleton = R"({"id": 1, "method": "", "params": {}})";
  struct Case {
    std::size_t size;
    int bits;
    unsigned char byte1;
  };
  const Case cases[] = {
      {125, 7, 0x80 | 125}, {126, 16, 0xFE}, {65535, 16, 0xFE}, {65536, 64, 0xFF}};
  std::mutex mutex;
  std::vector<ClientFrame> frames;
  FakeDevToolsPeer peer([&](PeerConnection& c) {
    c.accept();
    const ClientFrame f = c.read_frame();
    {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back(f);
    }
    c.reply(nlohmann::ordered_json::parse(f.payload), nlohmann::ordered_json::object());
  });
  for (const auto& c : cases) {
    DevToolsWebSocket ws(peer.url());
    // The method name is c.size minus the skeleton's length in 'm' characters, so the command text
    // is exactly c.size bytes; for 125 that is 125 minus the skeleton's byte count.
    ws.call(std::string(c.size - skeleton.size(), 'm'));
  }
  ASSERT_TRUE(peer.wait_scripts_done());
  ASSERT_EQ(frames.size(), 4u);
  std::set<std::string> masks;
  for (std::size_t i = 0; i < 4; ++i) {
    // 0x81 is the FIN bit plus text opcode 1.
    EXPECT_EQ(frames[i].byte0, 0x81);
    EXPECT_EQ(frames[i].byte1, cases[i].byte1);
    EXPECT_EQ(frames[i].length_bits, cases[i].bits);
    EXPECT_EQ(frames[i].length, cases[i].size);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].payload.size(), cases[i].size);
    // Each case runs on a new connection, so every frame carries id 1.
    EXPECT_EQ(nlohmann::ordered_json::parse(frames[i].payload)["id"], 1);
    masks.insert(frames[i].mask);
  }
  EXPECT_EQ(masks.size(), 4u) << "every frame takes a fresh mask";
}

TEST_F(WsClientTest, NonAsciiParamsAreEscapedInTheCommand) {
  std::string text;
  FakeDevToolsPeer peer([&](PeerConnection& c) {
    c.accept();
    const ClientFrame f = c.read_frame();
    text = f.payload;
    c.reply(nlohmann::ordered_json::parse(f.payload), nlohmann::ordered_json::object());
  });
  DevToolsWebSocket ws(peer.url());
  ws.call("Target.createTarget", Json{{"url", "http://127.0.0.1/play?n=Zoë"}, {"newWindow", true}});
  ASSERT_TRUE(peer.wait_scripts_done());
  EXPECT_EQ(
      text,
      R"({"id": 1, "method": "Target.createTarget", "params": {"url": "http://127.0.0.1/play?n=Zo\u00eb", "newWindow": true}})");
}

// The five replies go out masked or unmasked, all on one connection and in order. call must return
// each value exactly, which also checks that frames of different length forms are read back to
// back.
TEST_F(WsClientTest, IncomingFramesMaskedOrNotAndOfEveryLengthYieldTheSameText) {
  // Non-ASCII UTF-8 whose byte count crosses the 7-bit and 16-bit boundaries.
  const std::string heart = "\xe2\x99\xa5";
  struct Case {
    std::string value;
  };
  const Case cases[] = {{"plain"},
                        {std::string(100, 'a') + heart + heart},
                        {std::string(40, 'x') + heart + std::string(80, 'y')},
                        {std::string(65535, 'z')},
                        {std::string(70000, 'w') + heart}};
  for (const bool masked : {false, true}) {
    FakeDevToolsPeer peer([&](PeerConnection& c) {
      c.accept();
      for (const auto& item : cases) {
        const auto command = c.read_command();
        nlohmann::ordered_json message;
        message["id"] = command["id"];
        message["result"] = {{"value", item.value}};
        c.send_text(message.dump(), masked);
      }
    });
    DevToolsWebSocket ws(peer.url());
    for (const auto& item : cases) {
      EXPECT_EQ(ws.call("Runtime.evaluate")["result"]["value"], item.value)
          << (masked ? "masked " : "unmasked ") << item.value.size();
    }
  }
}

// Before the real reply the peer sends an event with no id, a reply with another id, a reply whose
// id is the string "1", and a binary frame (opcode 2). call must skip all four and return only the
// reply with numeric id 1.
TEST_F(WsClientTest, EventsAndForeignIdsBeforeTheReplyAreSkipped) {
  FakeDevToolsPeer peer([](PeerConnection& c) {
    c.accept();
    const auto command = c.read_command();
    c.send_text(R"({"method": "Runtime.executionContextCreated", "params": {"context": {}}})");
    c.send_text(R"({"id": 7, "result": {"wrong": true}})");
    c.send_text(R"({"id": "1", "result": {"wrong": true}})");
    c.send_raw(PeerConnection::frame(2, R"({"method": "binary.event"})"));
    c.reply(command, {{"right", true}});
  });
  DevToolsWebSocket ws(peer.url());
  EXPECT_EQ(ws.call("Runtime.enable"), Json::parse(R"({"id": 1, "result": {"right": true}})"));
}

// The peer sends a frame in the same write as the handshake reply. The client must drop it, so its
// id 1 never answers the call and the later reply is returned instead.
TEST_F(WsClientTest, BytesAfterTheHandshakeReplyInTheSameReadAreDropped) {
  FakeDevToolsPeer peer([](PeerConnection& c) {
    const std::string request = c.read_handshake();
    c.send_raw(PeerConnection::accept_reply(request) +
               PeerConnection::frame(1, R"({"id": 1, "result": {"early": true}})"));
    const auto command = c.read_command();
    c.reply(command, {{"early", false}});
  });
  DevToolsWebSocket ws(peer.url());
  EXPECT_EQ(ws.call("Runtime.enable")["result"]["early"], false);
}

TEST_F(WsClientTest, ErrorReplyFailsWithTheErrorIndentedByTwo) {
  FakeDevToolsPeer peer([](PeerConnection& c) {
    c.accept();
    const auto command = c.read_command();
    c.send_text(
        R"({"id": 1, "error": {"code": -32601, "message": "'Nope' wasn't found", "data": ["ü", {}]}})");
  });
  DevToolsWebSocket ws(peer.url());
  EXPECT_EQ(error_of([&] { ws.call("Nope"); }),
            "{\n  \"code\": -32601,\n  \"message\": \"'Nope' wasn't found\",\n  \"data\": [\n"
            "    \"\\u00fc\",\n    {}\n  ]\n}");
}

// A close frame (opcode 8) after an event must end the call at once with the close message,
// whether masked or not, and well inside the 30 s command time-out.
TEST_F(WsClientTest, CloseFrameWhileWaitingFailsAtOnce) {
  for (const bool masked : {false, true}) {
    FakeDevToolsPeer peer([&](PeerConnection& c) {
      c.accept();
      c.read_command();
      c.send_text(R"({"method": "Inspector.detached"})");
      c.send_raw(PeerConnection::frame(8, "\x03\xe8", masked));
      c.wait_closed();
    });
    DevToolsWebSocket ws(peer.url(), {5s, 30s});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { ws.call("Runtime.enable"); }),
              "Chrome closed the DevTools WebSocket connection.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// Each case ends the stream at a different point in the reply frame, and every one must fail with
// the same end-of-stream message. The 200 spaces push the payload past 125 bytes, so the full
// frame uses the 16-bit length form and its first three bytes hold half of that field. In the
// short masked frame, the first four bytes are the 2-byte header plus half the key.
TEST_F(WsClientTest, StreamEndingMidFrameFails) {
  const std::string full =
      PeerConnection::frame(1, R"({"id": 1, "result": {}})" + std::string(200, ' '));
  const std::string masked = PeerConnection::frame(1, R"({"id": 1, "result": {}})", true);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"one header byte", full.substr(0, 1)},
      {"half the extended length", full.substr(0, 3)},
      {"part of the payload", full.substr(0, full.size() - 10)},
      {"part of the masking key", masked.substr(0, 4)},
  };
  for (const auto& c : cases) {
    FakeDevToolsPeer peer([&](PeerConnection& conn) {
      conn.accept();
      conn.read_command();
      conn.send_raw(c.bytes);
      conn.close();
    });
    {
      DevToolsWebSocket ws(peer.url());
      EXPECT_EQ(error_of([&] { ws.call("Runtime.enable"); }), "Unexpected end of WebSocket stream.")
          << c.name;
    }
    ASSERT_TRUE(peer.wait_scripts_done()) << c.name;
  }
}

// The announced length is the peer's word: a frame that announces more than the largest message
// is refused before its payload is buffered, however much of it keeps coming.
TEST_F(WsClientTest, FramesAnnouncingMoreThanSixteenMebibytesAreRefusedAtOnce) {
  // The header is a text frame with the 127 marker, followed by the 8-byte length written most
  // significant byte first, unmasked.
  const auto header_of = [](std::uint64_t length) {
    std::string header = "\x81\x7f";
    for (int shift = 56; shift >= 0; shift -= 8)
      header += static_cast<char>((length >> shift) & 0xff);
    return header;
  };
  struct Case {
    const char* name;
    std::uint64_t length;
  };
  // 1ull << 63 sets the top bit of the 64-bit length, and (16ull << 20) + 1 is 16777217, one byte
  // past 16 MiB.
  const Case cases[] = {{"2^63 bytes", 1ull << 63}, {"one byte past 16 MiB", (16ull << 20) + 1}};
  for (const auto& c : cases) {
    FakeDevToolsPeer peer([&](PeerConnection& conn) {
      conn.accept();
      conn.read_command();
      conn.send_raw(header_of(c.length));
      // A stream of payload that would fill memory if it were taken; the client hangs up.
      const std::string chunk(1 << 20, ' ');
      // A send may throw once the client has hung up; catching it lets the script end without an
      // error.
      try {
        for (int i = 0; i < 64; ++i) conn.send_raw(chunk);
      } catch (const std::exception&) {
      }
    });
    {
      DevToolsWebSocket ws(peer.url());
      EXPECT_EQ(error_of([&] { ws.call("Runtime.evaluate"); }),
                "Chrome sent a DevTools message larger than 16 MiB.")
          << c.name;
    }
    // The peer may push up to 64 chunks of 1 MiB before its sends fail, so the wait is given an
    // explicit 30.
    ASSERT_TRUE(peer.wait_scripts_done(30)) << c.name;
  }
}

// A command error nested deep enough that copying it would exhaust the stack is refused as the
// message reader's failure, never copied.
TEST(DevToolsMessage, DeeplyNestedMessageIsRefusedLikeOneThatIsNotJson) {
  // 200000 '[' followed by 200000 ']' nest the error array 200000 levels deep inside an otherwise
  // valid message. The three-level array afterwards shows that shallow nesting still parses.
  const std::string deep =
      R"({"id": 1, "error": )" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(test_support::error_of([&] { parse_devtools_message(deep); }),
            "Chrome sent a DevTools message that is not valid UTF-8 JSON.");
  EXPECT_EQ(parse_devtools_message(R"({"id": 1, "error": [[[]]]})")["id"], 1);
}

// Plain text, valid JSON that is not an object, and an object holding a byte 0xff that is not
// valid UTF-8 must each make call throw an Error.
TEST_F(WsClientTest, MessagesThatAreNotJsonObjectsFail) {
  for (const char* bad : {"not json", "[1, 2]", "\"text\"", "{\"id\": 1, \"result\": \"\xff\"}"}) {
    FakeDevToolsPeer peer([&](PeerConnection& c) {
      c.accept();
      c.read_command();
      c.send_text(bad);
      c.wait_closed();
    });
    DevToolsWebSocket ws(peer.url());
    EXPECT_THROW(ws.call("Runtime.enable"), Error) << bad;
  }
}

// close may be called twice. The peer must see the connection closed, and its script must report
// no errors.
TEST_F(WsClientTest, CloseEndsTheConnectionAtOnceWithoutACloseFrame) {
  std::atomic<bool> closed{false};
  FakeDevToolsPeer peer([&](PeerConnection& c) {
    c.accept();
    closed = c.wait_closed();
  });
  DevToolsWebSocket ws(peer.url());
  ws.close();
  ws.close();
  ASSERT_TRUE(peer.wait_scripts_done());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(peer.script_errors().empty());
}

// A stream of events that never ends must not extend the command's 0.3 s limit. Each event arrives
// well inside a single read's time-out, so only a deadline counted from the start of the call can
// end the call while the peer is still sending.
TEST_F(WsClientTest, EventsWithoutEndDoNotHoldACommandPastItsTimeOut) {
  std::atomic<bool> call_ended{false};
  std::atomic<bool> peer_stopped{false};
  FakeDevToolsPeer chatty([&](PeerConnection& c) {
    c.accept();
    c.read_frame();
    // An event every 50 ms for 20 s: each read is answered long before a 0.3 s read time-out.
    for (int i = 0; i < 400 && !call_ended; ++i) {
      c.send_text(R"({"method": "Runtime.consoleAPICalled", "params": {}})");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peer_stopped = true;
  });
  DevToolsWebSocket ws(chatty.url(), DevToolsTimeouts{10s, 300ms});
  EXPECT_EQ(error_of([&] { ws.call("Target.createTarget"); }),
            "Chrome did not finish Target.createTarget within 0.3 seconds.");
  // The call ended while the events still came.
  EXPECT_FALSE(peer_stopped);
  // Setting call_ended stops the peer's loop early, then close ends the connection so the script
  // can finish.
  call_ended = true;
  ws.close();
}

}  // namespace
}  // namespace palvorn::browser
