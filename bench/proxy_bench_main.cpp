// The controller API proxy under load, against the stand-in controller API on loopback:
//   latency      a forwarded GET "/scripts" through the local server, side by side with the same
//                GET sent to the stand-in directly, interleaved in one run; prints both medians
//                and what the proxy adds (goal: at most 0.5 ms at the median)
//   concurrency  200 forwarded calls at once: all must finish with 200, and the process's thread
//                count must come back to its baseline once the request threads have gone idle
// Usage: palvorn_proxy_bench [--calls N] [--concurrent N]
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/net/http.h"
#include "launcher/server/controller_proxy.h"
#include "launcher/server/server.h"
#include "tests/support/controller_api.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace palvorn;
using Clock = std::chrono::steady_clock;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000, concurrent = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--calls") calls = std::stoi(argv[i + 1]);
    if (name == "--concurrent") concurrent = std::stoi(argv[i + 1]);
  }
  try {
    test_support::ControllerApiStandIn api;
    test_support::TempDir dir;
    auto bundle = dir.write_file("bundle.js", "window.__PALVORN_RUNTIME_READY__ = true;\n");
    server::EmbeddedPalvornServer local(0, bundle, api.base_url(), "", update::UpdateStatus{});
    local.controller_routes = server::make_controller_proxy(local.api_url, {}, false);
    local.start();
    const std::string base = "http://127.0.0.1:" + std::to_string(local.port) + "/" + local.secret;
    const net::HttpSettings http;
    net::HttpRequest login{
        base + "/auth/login",
        "POST",
        {{"Origin", "https://minibia.com"}, {"Content-Type", "application/json"}},
        R"({"email": "bench@example.com", "password": "pw"})"};
    const auto session =
        net::Json::parse(net::urlopen(login, std::chrono::seconds(15), http)->read_all());
    const std::string id = session["controller_session_id"].get<std::string>();
    const std::string access = api.issued_tokens().at(0);

    net::HttpRequest direct{api.base_url() + "/scripts",
                            "GET",
                            {{"Accept", "application/json"}, {"Authorization", "Bearer " + access}},
                            std::nullopt};
    net::HttpRequest proxied{
        base + "/scripts",
        "GET",
        {{"Origin", "https://minibia.com"}, {"X-Palvorn-Controller-Session", id}},
        std::nullopt};
    auto timed = [&](const net::HttpRequest& request) {
      const auto start = Clock::now();
      auto response = net::urlopen(request, std::chrono::seconds(15), http);
      response->read_all();
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int i = 0; i < 50; ++i) timed(direct), timed(proxied);  // warm-up
    std::vector<double> direct_ms, proxied_ms;
    for (int i = 0; i < calls; ++i) {
      direct_ms.push_back(timed(direct));
      proxied_ms.push_back(timed(proxied));
    }
    std::cout << "latency: " << calls << " calls each, median direct " << median(direct_ms)
              << " ms, through the proxy " << median(proxied_ms) << " ms, added "
              << median(proxied_ms) - median(direct_ms) << " ms\n";

    std::this_thread::sleep_for(std::chrono::seconds(3));  // request threads go idle and end
    const int baseline = thread_count();
    std::vector<int> statuses(static_cast<std::size_t>(concurrent), 0);
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      clients.emplace_back([&, i] {
        try {
          statuses[static_cast<std::size_t>(i)] =
              net::urlopen(proxied, std::chrono::seconds(30), http)->status();
        } catch (const std::exception&) {
          statuses[static_cast<std::size_t>(i)] = -1;
        }
      });
    }
    int peak = 0;
    for (auto& c : clients) {
      peak = std::max(peak, thread_count());
      c.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long ok = std::count(statuses.begin(), statuses.end(), 200);
    int after = thread_count();
    for (int i = 0; i < 100 && after > baseline; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = thread_count();
    }
    std::cout << "concurrency: " << ok << " of " << concurrent << " answered 200 in " << seconds
              << " s; threads: baseline " << baseline << ", peak seen " << peak << ", after "
              << after << "\n";
    local.stop();
    return (ok == concurrent && after <= baseline) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "proxy bench failed: " << e.what() << "\n";
    return 1;
  }
}
