// palvorn-release-verify: checks a published release the way a packaged launcher sees it. With
// --packaged, a packaged executable's own configuration, bundle and CA bundle are taken from its
// resource archive, so that the check trusts only what that executable trusts; with --config,
// the given trust configuration (a palvorn-config.json) and the system's store. The signed
// manifest is fetched and checked as of the configuration's version; with --download, the
// installer for this platform is downloaded and verified too. With --repeat, the check runs
// several times and the times are reported.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "launcher/config/archive.h"
#include "launcher/config/http_settings.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/platform/private_directory.h"
#include "launcher/update/download.h"
#include "launcher/update/release.h"
#include "launcher/update/release_config.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/update/update_check.h"
#include "launcher/update/update_platform.h"
#include "launcher/util/json_writer.h"

namespace {

using palvorn::Error;
namespace update = palvorn::update;
using Clock = std::chrono::steady_clock;

constexpr char USAGE[] =
    "usage: palvorn-release-verify (--packaged EXECUTABLE | --config CONFIG)\n"
    "         [--manifest-url URL] [--current-version V] [--download FILE] [--repeat N]\n"
    "Fetches and verifies the signed manifest as a packaged launcher does and prints the update\n"
    "status. With --packaged, the executable's own configuration and CA bundle decide, and its\n"
    "configuration and bundle are checked as palvorn-pack checks them: it fails where that\n"
    "executable would not start (also when the manifest offers a newer version). With --config,\n"
    "the trust configuration in CONFIG and the system's certificate store decide. The manifest\n"
    "URL is the configuration's updateManifestUrl and the current version its version, unless\n"
    "given. With --download, the installer for this platform is downloaded to FILE and\n"
    "verified.\n";

// What a check trusts: the configuration, and the CA bundle HTTPS trusts (empty: the system's).
struct Trust {
  palvorn::config::PackagedConfig config;
  std::filesystem::path ca_bundle;
};

// A directory that is removed with this object.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string reason;
    auto made = palvorn::platform::create_private_directory(std::filesystem::temp_directory_path(),
                                                            "palvorn-release-verify-", &reason);
    if (!made) throw Error("Could not make a temporary directory: " + reason);
    path_ = *made;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path) {
  return palvorn::platform::read_file_if_readable(path).value_or("");
}

// The executable's resources, extracted below `scratch`, as a packaged run of it reads them.
Trust packaged_trust(const std::filesystem::path& executable, const ScratchDirectory& scratch) {
  std::optional<palvorn::config::ResourceArchive> archive =
      palvorn::config::ResourceArchive::open(executable);
  if (!archive) throw Error(executable.string() + " carries no resource archive.");
  archive->extract_to(scratch.path());
  const std::filesystem::path config_file = scratch.path() / "dist/palvorn-config.json";
  Trust trust{palvorn::config::load_packaged_config_from(config_file),
              scratch.path() / "certs/ca-bundle.pem"};
  try {
    update::check_release_config(trust.config,
                                 read_text(scratch.path() / "dist/palvorn.production.js"));
  } catch (const Error& error) {
    throw Error(executable.string() + ": dist/palvorn-config.json: " + error.what());
  }
  if (!std::filesystem::is_regular_file(trust.ca_bundle)) {
    throw Error(executable.string() + " carries no CA bundle at certs/ca-bundle.pem.");
  }
  return trust;
}

palvorn::config::PackagedConfig read_config(const std::string& path) {
  const std::optional<std::string> bytes = palvorn::platform::read_file_if_readable(path);
  std::optional<update::Json> config = update::parse_strict_json(bytes.value_or(""));
  if (!bytes || !config || !config->is_object()) throw Error(path + " is not a JSON object.");
  return palvorn::config::parse_packaged_config(*bytes);
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run(int argc, char** argv) {
  auto o = update::parse_tool_arguments(
      argc, argv,
      {"help", "config", "packaged", "manifest-url", "current-version", "download", "repeat"});
  if (o.contains("help")) {
    std::cout << USAGE;
    return 0;
  }
  const bool packaged = o.contains("packaged");
  if (packaged == o.contains("config")) {
    std::cerr << USAGE;
    return 2;
  }
  std::optional<ScratchDirectory> scratch;
  Trust trust;
  if (packaged) {
    scratch.emplace();
    trust = packaged_trust(o["packaged"].back(), *scratch);
  } else {
    trust.config = read_config(o["config"].back());
  }
  const palvorn::config::PackagedConfig& config = trust.config;
  std::string url =
      o.contains("manifest-url") ? o["manifest-url"].back() : config.update_manifest_url;
  std::string current = o.contains("current-version") ? o["current-version"].back()
                                                      : palvorn::config::version_of(config);
  int repeat = o.contains("repeat") ? std::stoi(o["repeat"].back()) : 1;
  // The checks go out as the launcher's own would: a packaged executable trusts its own CA
  // bundle alone, a configuration file the system store.
  palvorn::net::HttpSettings http = palvorn::config::http_settings(current);
  http.ca_bundle = trust.ca_bundle;
  std::vector<double> times;
  update::UpdateStatus status;
  for (int i = 0; i < std::max(repeat, 1); ++i) {
    Clock::time_point start = Clock::now();
    status = update::check_for_update(url, current, http, config);
    times.push_back(milliseconds_since(start));
  }
  std::cout << palvorn::util::dump_default(update::to_json(status)) << std::endl;
  if (status.error) return 1;
  if (packaged && status.outdated) {
    std::cerr << "palvorn-release-verify: the manifest offers a newer version than the packaged "
                 "executable's "
              << current << ": it would not start." << std::endl;
    return 1;
  }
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
