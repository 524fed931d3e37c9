// The local server's start and stop: the files it needs, the port on both loopback addresses,
// its secret, the verification of the bundle, the game's origin and the taskbar window text.
#include "launcher/server/server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "launcher/platform/os.h"
#include "launcher/platform/socket.h"
#include "launcher/server/taskbar.h"
#include "launcher/util/digest.h"
#include "tests/support/local_server_fixture.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace palvorn::server {
namespace {

using test_support::mask_http_date;
using test_support::raw_exchange;
using test_support::RawConnection;
using test_support::ScopedHome;
using test_support::TempDir;

using namespace local_server_test;

TEST_F(LocalServer, StartChecksFilesAndBind) {
  {
    EmbeddedPalvornServer s(0, bundle_, "", "", update::UpdateStatus{});
    // The bundle is removed only after the constructor has hashed it, so only start's existence
    // check can fail.
    std::filesystem::remove(bundle_);
    try {
      s.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Production bundle not found: " + bundle_.string());
    }
  }
  // The bundle is written back, so that the logo cases and the fixture's own start can proceed.
  dir_.write_file("dist/bundle.js", BUNDLE);
  // Each logo is missing in turn; either one gives the same message.
  for (bool png_missing : {true, false}) {
    EmbeddedPalvornServer s(0, bundle_, "", "", update::UpdateStatus{});
    (png_missing ? s.logo_png : s.logo_ico) = dir_ / "assets/none";
    try {
      s.start();
      ADD_FAILURE() << "start succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Palvorn logo assets are missing from the installer package.");
    }
  }
  // The fixture's server holds `port_`, so a second server asking for that port must fail at the
  // bind.
  start();
  EmbeddedPalvornServer second(port_, bundle_, "", "", update::UpdateStatus{});
  try {
    second.start();
    ADD_FAILURE() << "a second server bound the same port";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Address already in use");
  }
  // The failed start threw before storing a bound port, so `port` keeps the requested value. The
  // first server still answers.
  EXPECT_EQ(second.port, port_);
  EXPECT_EQ(get("/"), RUNNING);
}

// The page is told "localhost", which the browser may try on [::1] first: the server holds both
// loopback addresses of its port and answers the page on each.
TEST_F(LocalServer, HoldsAndServesBothLoopbackAddressesOfItsPort) {
  start();
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    // The port must be taken on this address, and a raw request sent there must get the running
    // answer.
    EXPECT_FALSE(platform::can_bind_tcp(address, port_));
    const std::string bytes =
        "GET " + prefix() + "/ HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: " + ORIGIN + "\r\n\r\n";
    EXPECT_EQ(mask_http_date(raw_exchange(port_, bytes, 10, address)), RUNNING);
  }
}

// Another program that holds either loopback address of the port keeps the server from
// starting, with the text of a port in use, and the server leaves the other address free.
TEST_F(LocalServer, DoesNotStartWhenAnotherProgramHoldsEitherLoopbackAddress) {
  // Each loopback address is held in turn by a listener on a port the system chose.
  const struct {
    const char* held;
    const char* other;
  } cases[] = {{"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.held);
    platform::Socket holder = platform::listen_tcp(tc.held, 0);
    const int port = holder.local_port();
    EmbeddedPalvornServer s(port, bundle_, "", "", update::UpdateStatus{});
    try {
      s.start();
      ADD_FAILURE() << "started beside a program on " << tc.held;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Address already in use");
    }
    // After the failed start, the address the server could bind must be released again.
    EXPECT_TRUE(platform::can_bind_tcp(tc.other, port));
  }
}

// The constructor reads the bundle to hash it, so a missing file fails with the file system's
// message naming the path.
TEST_F(LocalServer, ConstructorFailsOnAnUnreadableBundle) {
  try {
    EmbeddedPalvornServer s(0, dir_ / "missing.js", "", "", update::UpdateStatus{});
    ADD_FAILURE() << "constructed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No such file or directory: " + (dir_ / "missing.js").string());
  }
}

TEST_F(LocalServer, StopEndsTheAcceptLoop) {
  start();
  server_->stop();
  // After stop, a connection is refused, and RawConnection throws.
  EXPECT_THROW(RawConnection c(port_), std::runtime_error);
  // Stopping twice, or stopping a server that never started, must not throw.
  server_->stop();  // a second stop does nothing
  EmbeddedPalvornServer never_started(0, bundle_, "", "", update::UpdateStatus{});
  never_started.stop();
}

TEST_F(LocalServer, EachServerHasItsOwnSecret) {
  EmbeddedPalvornServer a(0, bundle_, "", "", update::UpdateStatus{});
  EmbeddedPalvornServer b(0, bundle_, "", "", update::UpdateStatus{});
  for (const auto* s : {&a, &b}) {
    // The secret must be 43 characters, all from the URL-safe Base64 alphabet. Two servers must
    // draw different secrets.
    EXPECT_EQ(s->secret.size(), 43u);
    EXPECT_EQ(s->secret.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(a.secret, b.secret);
}

TEST(LocalServerGameOrigin, SchemeLowerCasedAuthorityAsWritten) {
  struct Case {
    std::string url, origin;
  } cases[] = {
      {"https://minibia.com/play?pwa=1", "https://minibia.com"},
      {"HTTPS://Minibia.com:443/play", "https://Minibia.com:443"},
      {"http://127.0.0.1:8080/play", "http://127.0.0.1:8080"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"https://user:pw@minibia.com/play", "https://minibia.com"},
      {"https://minibia.com", "https://minibia.com"},
  };
  // The scheme is lower-cased, while the host keeps its case and a written default port stays.
  for (const auto& tc : cases) EXPECT_EQ(game_origin_of(tc.url), tc.origin) << tc.url;
}

TEST(LocalServerGameOrigin, GateUsesTheOriginOfTheGameUrl) {
  ScopedHome home;
  TempDir dir;
  auto bundle = dir.write_file("b.js", BUNDLE);
  EmbeddedPalvornServer s(0, bundle, "", "", update::UpdateStatus{}, "HTTP://127.0.0.1:8443/play");
  s.start();
  const std::string fields = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  auto got = [&](const std::string& origin) {
    return mask_http_date(raw_exchange(
        s.port, "GET /" + s.secret + "/ HTTP/1.0\r\n" + fields + "Origin: " + origin + "\r\n\r\n"));
  };
  std::string ok = got("http://127.0.0.1:8443");
  // The matching origin gets 200, with itself echoed in Access-Control-Allow-Origin; any other
  // origin is forbidden.
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_NE(ok.find("Access-Control-Allow-Origin: http://127.0.0.1:8443\r\n"), std::string::npos);
  EXPECT_EQ(got("https://minibia.com"), FORBIDDEN);
}

TEST(LocalServerBundleVerification, HashChecks) {
  TempDir dir;
  auto bundle = dir.write_file("b.js", BUNDLE);
  const std::string hash = util::sha256_hex(BUNDLE);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string missing = "Packaged installer is missing the production bundle hash.";
  const std::string failed = "Production bundle verification failed.";
  struct Case {
    std::string name, expected_hash, error;  // error empty: accepted
  } cases[] = {
      {"exact", hash, ""},
      {"upper case with blanks", "  " + upper + "\t\n", ""},
      {"63 characters", hash.substr(1), missing},
      {"65 characters", hash + "0", missing},
      {"empty", "", missing},
      {"blanks only", "   ", missing},
      {"mismatch", std::string(64, '0'), failed},
      {"not hexadecimal", std::string(64, 'z'), failed},
  };
  // A case with an empty `error` must not throw; every other case must throw exactly its message.
  // Wrong lengths, empty and blank values give the missing-hash message. Sixty-four zeros, or
  // sixty-four 'z' characters, pass the length check and fail the comparison.
  for (const auto& tc : cases) {
    try {
      verify_production_bundle(bundle, tc.expected_hash);
      EXPECT_EQ(tc.error, "") << tc.name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.error) << tc.name;
    }
  }
  try {
    // A correct hash does not help when the file is missing: the read fails with the file system's
    // message.
    verify_production_bundle(dir / "none.js", hash);
    ADD_FAILURE() << "verified a missing file";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: " + (dir / "none.js").string());
  }
}

TEST(LocalServerTaskbar, WindowTextMatching) {
  struct Case {
    std::u16string text;
    bool matches;
  } cases[] = {
      {u"PalVorn", true},
      {u"PalVorn - Minibia", true},
      {u"PalVorn - ", true},
      {u"PalVorn Minibia", false},
      {u"PalVornX", false},
      {u"PalVorn -", false},
      {u"palvorn - Minibia", false},
      {u"A PalVorn", false},
      {u"", false},
  };
  // Per the table, a match is the exact name, or the name followed by " - " and anything. The
  // match is case-sensitive and anchored at the start.
  for (const auto& tc : cases) {
    EXPECT_EQ(window_text_matches(tc.text, u"PalVorn"), tc.matches)
        << std::string(tc.text.begin(), tc.text.end());
  }
  // Off Windows, even a matching name gives false. A name that no window has gives false on every
  // system.
  if (platform::current_os() != platform::Os::WINDOWS) {
    EXPECT_FALSE(flash_taskbar_window("PalVorn"));  // only Windows has a taskbar flash
  }
  EXPECT_FALSE(flash_taskbar_window("Other"));
}

}  // namespace
}  // namespace palvorn::server
