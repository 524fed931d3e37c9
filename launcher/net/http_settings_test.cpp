// The settings of outbound calls: which roots TLS trusts, and when the environment's proxies
// are used.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "launcher/net/http.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/socket.h"
#include "tests/support/error_of.h"
#include "tests/support/http_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net::http_test {
namespace {

// --- TLS -------------------------------------------------------------------------------------

class HttpTlsTest : public HttpTest {
 protected:
  static void SetUpTestSuite() {
    trusted_ = new TestCa("PalVorn Trusted Test CA");
    other_ = new TestCa("PalVorn Unrelated Test CA");
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
  }
  static TlsFiles files(const test_support::TestCertificate& c) {
    return {c.cert_path.string(), c.key_path.string()};
  }
  // Trusts exactly the roots of the trusted test CA.
  static HttpSettings trusting_test_ca() { return {trusted_->ca_cert_path(), ""}; }
  static TestCa* trusted_;
  static TestCa* other_;
};
TestCa* HttpTlsTest::trusted_ = nullptr;
TestCa* HttpTlsTest::other_ = nullptr;

TEST_F(HttpTlsTest, CertificateChecks) {
  struct Case {
    const char* name;
    const TestCa* issuer;                 // who signs the server's certificate
    std::vector<std::string> cert_names;  // empty: the default loopback leaf
    const char* host;                     // host name in the URL
    bool passes;
  };
  const std::vector<Case> cases = {
      {"trusted CA, IP address", trusted_, {}, "127.0.0.1", true},
      {"trusted CA, localhost", trusted_, {}, "localhost", true},
      // The other CA's root is trusted by no store at all, the bundle included.
      {"another CA", other_, {}, "127.0.0.1", false},
      {"trusted CA, wrong host name", trusted_, {"elsewhere.example"}, "127.0.0.1", false},
  };
  const HttpSettings settings = trusting_test_ca();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = c.cert_names.empty() ? c.issuer->leaf() : c.issuer->issue(c.cert_names);
    HttpTestServer server(files(cert));
    server.route("/secure", TestResponse::text(200, "secret-free payload"));
    if (c.passes) {
      auto response = urlopen(server.url("/secure", c.host), std::chrono::seconds(5), settings);
      EXPECT_EQ(200, response->status());
      EXPECT_EQ("secret-free payload", response->read_all());
    } else {
      try {
        urlopen(server.url("/secure", c.host), std::chrono::seconds(5), settings);
        ADD_FAILURE() << "an unverified certificate was accepted";
      } catch (const NetworkError& e) {
        EXPECT_FALSE(e.refused());
        const std::string reason = e.what();
        EXPECT_TRUE(reason.find("certificate") != std::string::npos ||
                    reason.find("SSL: no alternative") != std::string::npos)
            << reason;
      }
      // The handshake failed, so no request ever reached the server.
      EXPECT_EQ(0u, server.request_count());
    }
  }
}

// Without a CA bundle the system store decides; a test root is in no system store, and there is
// no fallback to an unverified connection.
TEST_F(HttpTlsTest, WithoutBundleTheSystemStoreDecides) {
  HttpTestServer server(files(trusted_->leaf()));
  server.route("/", TestResponse::text(200, "ok"));
  try {
    urlopen(server.url("/"), std::chrono::seconds(5), SYSTEM_STORE);
    FAIL() << "a root outside the system store was trusted";
  } catch (const NetworkError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
}

// Plain http never uses TLS, whatever the bundle says (even a bundle that does not exist).
TEST_F(HttpTlsTest, PlainHttpIsSentWithoutTls) {
  for (const std::string& bundle :
       {trusted_->ca_cert_path().string(), std::string("/nonexistent")}) {
    SCOPED_TRACE(bundle);
    HttpTestServer server;
    server.route("/plain", TestResponse::text(200, "plain"));
    EXPECT_EQ("plain",
              urlopen(server.url("/plain"), std::chrono::seconds(5), HttpSettings{bundle, ""})
                  ->read_all());
    ASSERT_EQ(1u, server.request_count());
  }
}

// --- Proxies ---------------------------------------------------------------------------------

// Loopback requests never use a proxy; others follow the environment, whose no_proxy list is
// still honoured.
TEST_F(HttpTest, ProxyFromTheEnvironmentExceptForLoopback) {
  HttpTestServer proxy;
  proxy.route("*",
              [](const TestRequest& r) { return TestResponse::text(200, "proxied " + r.target); });
  HttpTestServer direct;
  direct.route("/direct", TestResponse::text(200, "direct"));
  http_proxy_.set(proxy.origin());
  struct Case {
    std::optional<std::string> no_proxy;
    std::string url;
    std::string expected;  // empty: the request fails (the host does not resolve)
  };
  const std::vector<Case> cases = {
      {std::nullopt, "http://updates.palvorn.invalid/x",
       "proxied http://updates.palvorn.invalid/x"},
      {std::nullopt, direct.url("/direct"), "direct"},
      {std::nullopt, direct.url("/direct", "localhost"), "direct"},
      {"palvorn.invalid", direct.url("/direct"), "direct"},
      {"palvorn.invalid", "http://updates.palvorn.invalid/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + c.no_proxy.value_or("(unset)"));
    no_proxy_.set(c.no_proxy);
    if (c.expected.empty()) {
      EXPECT_THROW(urlopen(c.url, std::chrono::seconds(5), SYSTEM_STORE), NetworkError);
    } else {
      EXPECT_EQ(c.expected, urlopen(c.url, std::chrono::seconds(5), SYSTEM_STORE)->read_all());
    }
  }
  EXPECT_EQ(1u, proxy.request_count());
}

}  // namespace
}  // namespace palvorn::net::http_test
