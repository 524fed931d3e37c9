// The fixture of the outbound HTTP tests: each test gets its own home and decides about proxies
// itself, and an interrupt raised by a test is cleared after it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "launcher/net/http.h"
#include "launcher/platform/interrupt.h"
#include "tests/support/error_of.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace palvorn::net::http_test {

// The names of the test support that every outbound HTTP test uses.
using test_support::error_of;
using test_support::HttpTestServer;
using test_support::ScopedEnv;
using test_support::TestCa;
using test_support::TestRequest;
using test_support::TestResponse;
using test_support::TlsFiles;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// No CA bundle (the system store decides) and no User-Agent.
inline const HttpSettings SYSTEM_STORE{};

inline std::set<std::string> header_names(const test_support::TestRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  return names;
}

class HttpTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_interrupt(); }
  test_support::ScopedHome home_;
  // The tests decide about proxies themselves.
  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
};

}  // namespace palvorn::net::http_test
