// Redaction of answers at the bound of a relayed body: a 16 MiB JSON answer holding one token of
// the session, redacted as the proxy does before relaying it, by THREADS request threads at once
// (8 unless given), ROUNDS times (3 unless given). Reports the wall and CPU time of each
// redaction and the peak of the heap's live bytes above the bodies themselves, sampled every
// millisecond.
//   palvorn_redaction_bench [THREADS] [ROUNDS]
// Goal: each redaction at most 1 s, and at most 64 MiB each, with 8 at once.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/net/http.h"
#include "launcher/server/redaction.h"

namespace {

using Clock = std::chrono::steady_clock;

// The CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::size_t live_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The answers of the measurement, each of its own kind, all just under the bound.
std::vector<std::pair<std::string, std::string>> answers(const std::string& token) {
  const std::size_t bound = palvorn::net::MAX_ERROR_BODY_BYTES - 64;
  std::vector<std::pair<std::string, std::string>> out;
  std::string numbers = "[";  // 8 million small numbers and the token (what took 85 s)
  while (numbers.size() < bound - token.size()) numbers += "7,";
  out.emplace_back("8 million numbers", numbers + "\"" + token + "\"]");
  std::string records = "[";  // objects of short strings, the token in the middle
  const std::string record = R"({"name": "alpha", "id": 12345, "tags": ["a", "b"]}, )";
  while (records.size() < bound / 2) records += record;
  records += R"({"echo": ")" + token + R"("}, )";
  while (records.size() < bound - record.size()) records += record;
  out.emplace_back("records", records + "{}]");
  std::string text(bound - token.size(), 'x');  // plain text, the token at the end
  out.emplace_back("plain text", text + token);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // A JWT-shaped access token and a refresh token, as the controller API issues them.
  const std::string access =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1c2VyOmtuaWdodCIsImV4cCI6MTgwMDAwMDAwMH0."
      "c2lnbmF0dXJlLXBhcnQtb2YtdGhlLXRva2Vu";
  const std::vector<std::string> tokens = {access, "rt/Zm9vYmFyYmF6+cXV4"};
  std::printf("threads %d, rounds %d, load average %s", threads, rounds, [] {
    static char line[64] = "?\n";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
      std::fclose(f);
    }
    return line;
  }());
  for (const auto& [kind, body] : answers(access)) {
    std::vector<double> seconds, cpu;
    std::size_t peak_above = 0;
    bool redacted = true;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::string> bodies(static_cast<std::size_t>(threads), body);
      const std::size_t base = live_bytes();
      std::atomic<bool> done{false};
      std::atomic<std::size_t> peak{base};
      std::thread sampler([&] {
        while (!done) {
          peak = std::max(peak.load(), live_bytes());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      std::vector<double> times(bodies.size()), cpu_times(bodies.size());
      std::vector<std::thread> workers;
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        workers.emplace_back([&, i] {
          const auto begun = Clock::now();
          const double cpu_begun = thread_cpu_seconds();
          auto out = palvorn::server::redact_body_within(bodies[i], tokens,
                                                         palvorn::net::MAX_ERROR_BODY_BYTES);
          times[i] = std::chrono::duration<double>(Clock::now() - begun).count();
          cpu_times[i] = thread_cpu_seconds() - cpu_begun;
          if (!out || out->find(access) != std::string::npos ||
              out->find(palvorn::server::TOKEN_REPLACEMENT) == std::string::npos) {
            redacted = false;
          }
        });
      }
      for (auto& worker : workers) worker.join();
      done = true;
      sampler.join();
      seconds.insert(seconds.end(), times.begin(), times.end());
      cpu.insert(cpu.end(), cpu_times.begin(), cpu_times.end());
      peak_above = std::max(peak_above, peak.load() - base);
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf(
        "%-18s %5.1f MiB: wall median %.3f s, max %.3f s; CPU median %.3f s, max %.3f s; live "
        "bytes above the bodies at the peak %.1f MiB in all, %.1f MiB each%s\n",
        kind.c_str(), static_cast<double>(body.size()) / (1 << 20), seconds[seconds.size() / 2],
        seconds.back(), cpu[cpu.size() / 2], cpu.back(),
        static_cast<double>(peak_above) / (1 << 20),
        static_cast<double>(peak_above) / threads / (1 << 20), redacted ? "" : "; NOT REDACTED");
  }
  return 0;
}
