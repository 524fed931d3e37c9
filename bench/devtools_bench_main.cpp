// DevTools benchmarks against a local headless Chromium: one connect + Runtime.evaluate of a
// small expression + close on a page endpoint, and one list_page_targets call. Goal for each:
// median at most 2 ms. Run through bench/devtools.sh, which builds this in Release.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/net/http.h"
#include "launcher/platform/process.h"

namespace {

namespace fs = std::filesystem;
using palvorn::browser::Json;

// Shared with the benchmarks through g_browser, which main points at its local Browser before any
// benchmark runs; the benchmarks read only port and page_ws.
struct Browser {
  fs::path profile;
  std::unique_ptr<palvorn::platform::Process> process;
  int port = 0;
  std::string page_ws;
};

Browser* g_browser = nullptr;

// Polls the DevToolsActivePort file every 20 ms, up to 1500 times (about 30 s), and returns the
// first positive number read from its start; 0 means the wait ran out.
int read_port(const fs::path& profile) {
  for (int i = 0; i < 1500; ++i) {
    std::ifstream in(profile / "DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

bool start_browser(Browser& b) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a literal.
  char tmpl[] = "/tmp/palvorn-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  b.profile = tmpl;
  palvorn::platform::ProcessSpec spec;
  spec.argv = {std::string(PALVORN_SOURCE_DIR) + "/tests/support/chromium_wrapper.sh",
               "--remote-debugging-port=0", "--user-data-dir=" + b.profile.string(), "about:blank"};
  // A process group of its own lets stop_browser kill the wrapper and everything it started with
  // one negative-pid signal.
  spec.new_process_group = true;
  b.process = palvorn::platform::start_process(spec);
  b.port = read_port(b.profile);
  if (b.port == 0) return false;
  // The first page target is taken as the page whose WebSocket URL every iteration of
  // BM_ConnectEvaluateClose connects to.
  const auto pages = palvorn::browser::list_page_targets(b.port);
  if (pages.empty()) return false;
  b.page_ws = pages.front().web_socket_debugger_url;
  return true;
}

void stop_browser(Browser& b) {
  if (b.process) {
    ::kill(-b.process->pid(), SIGKILL);
    b.process->wait_for(std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove_all(b.profile, ec);
}

void BM_ConnectEvaluateClose(benchmark::State& state) {
  const Json params = {{"expression", "1 + 1"}, {"returnByValue", true}};
  // Each iteration opens a fresh socket, so the timing covers the handshake, one call and the
  // close.
  for (auto _ : state) {
    palvorn::browser::DevToolsWebSocket ws(g_browser->page_ws);
    benchmark::DoNotOptimize(ws.call("Runtime.evaluate", params));
    ws.close();
  }
}

void BM_ListPageTargets(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(palvorn::browser::list_page_targets(g_browser->port));
}

// Ten repetitions with only the aggregates (mean, median, spread) reported; the median is the
// figure held to the 2 ms goal.
BENCHMARK(BM_ConnectEvaluateClose)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ListPageTargets)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Browser browser;
  g_browser = &browser;
  if (!start_browser(browser)) {
    std::fprintf(stderr, "headless Chromium did not start\n");
    // Runs even on failure, so a half-started browser and its temporary profile are still cleaned
    // up.
    stop_browser(browser);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_browser(browser);
  return 0;
}
