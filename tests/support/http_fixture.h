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
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace palvorn::net::http_test {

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
  test_support::ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  test_support::ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  test_support::ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  test_support::ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  test_support::ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
};

}  // namespace palvorn::net::http_test
