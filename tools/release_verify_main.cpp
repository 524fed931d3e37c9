// palvorn-release-verify: checks a published release the way a packaged launcher sees it. The
// signed manifest is fetched with the given trust configuration (a palvorn-config.json) and
// checked; with --download, the installer for this platform is downloaded and verified too.
// With --repeat, the check runs several times and the times are reported.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "launcher/config/http_settings.h"
#include "launcher/platform/errors.h"
#include "launcher/update/download.h"
#include "launcher/update/release.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/update/update_check.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/json_writer.h"

namespace {

using palvorn::Error;
namespace update = palvorn::update;
using Clock = std::chrono::steady_clock;

constexpr char USAGE[] =
    "usage: palvorn-release-verify --config CONFIG [--manifest-url URL] [--current-version V]\n"
    "         [--download FILE] [--repeat N]\n"
    "Fetches and verifies the signed manifest with the trust configuration in CONFIG (its\n"
    "updateManifestUrl unless --manifest-url is given) and prints the update status. With\n"
    "--download, the installer for this platform is downloaded to FILE and verified.\n";

palvorn::config::PackagedConfig read_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::optional<update::Json> config = update::parse_strict_json(bytes.str());
  if (!in || !config || !config->is_object()) throw Error(path + " is not a JSON object.");
  return palvorn::config::parse_packaged_config(bytes.str());
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run(int argc, char** argv) {
  auto o = update::parse_tool_arguments(
      argc, argv, {"help", "config", "manifest-url", "current-version", "download", "repeat"});
  if (o.contains("help")) {
    std::cout << USAGE;
    return 0;
  }
  if (!o.contains("config")) {
    std::cerr << USAGE;
    return 2;
  }
  palvorn::config::PackagedConfig config = read_config(o["config"].back());
  std::string url = o.contains("manifest-url") ? o["manifest-url"].back()
                                               : config.update_manifest_url;
  std::string current = o.contains("current-version") ? o["current-version"].back() : "0.0.0";
  int repeat = o.contains("repeat") ? std::stoi(o["repeat"].back()) : 1;
  // The checks go out as the launcher's own would, trusting the system store.
  const palvorn::net::HttpSettings http = palvorn::config::http_settings(current);
  std::vector<double> times;
  update::UpdateStatus status;
  for (int i = 0; i < std::max(repeat, 1); ++i) {
    Clock::time_point start = Clock::now();
    status = update::check_for_update(url, current, http, config);
    times.push_back(milliseconds_since(start));
  }
  std::cout << palvorn::util::dump_default(update::to_json(status)) << std::endl;
  if (status.error) return 1;
  if (repeat > 1) {
    std::sort(times.begin(), times.end());
    std::cout << "Checks: " << times.size() << ", median " << times[times.size() / 2]
              << " ms, slowest " << times.back() << " ms" << std::endl;
  }
  if (o.contains("download")) {
    update::DownloadOptions options;
    options.packaged = true;
    options.http = http;
    if (update::stdout_is_terminal()) options.progress = &std::cout;
    Clock::time_point start = Clock::now();
    update::download_verified_update(status, o["download"].back(), options);
    std::cout << "Downloaded and verified " << o["download"].back() << " in "
              << milliseconds_since(start) << " ms." << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "palvorn-release-verify: " << failure.what() << std::endl;
    return 1;
  }
}
