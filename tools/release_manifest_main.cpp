// palvorn-release-manifest: writes the update manifest for built artifacts: the version, when
// it was generated and until when it is valid, and per platform the download URL, the size and
// the SHA-256 of the artifact.
#include <chrono>
#include <fstream>
#include <iostream>

#include "launcher/platform/errors.h"
#include "launcher/update/release.h"
#include "launcher/update/timestamp.h"

namespace {

using palvorn::Error;
namespace update = palvorn::update;

constexpr char USAGE[] =
    "usage: palvorn-release-manifest --version VERSION --output FILE\n"
    "         [--windows-artifact FILE --windows-url URL] [--macos-artifact FILE --macos-url URL]\n"
    "         [--linux-artifact FILE --linux-url URL] [--valid-days DAYS] [--generated-at TIME]\n"
    "Writes the update manifest. DAYS defaults to 30 (at most 35); TIME, an ISO-8601 time with\n"
    "a UTC offset, defaults to now. A URL may be a path beginning with \"/\" on the manifest's\n"
    "own origin.\n";

// Without --generated-at this is the current time truncated to whole seconds. Otherwise the last
// value given is parsed, and a time without a UTC offset is refused. Any fraction of a second is
// dropped, so 12:00:05.9+00:00 becomes 12:00:05.
std::chrono::sys_seconds generated_at(const std::map<std::string, std::vector<std::string>>& o) {
  if (!o.contains("generated-at")) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  auto parsed = update::parse_manifest_timestamp(o.at("generated-at").back());
  if (!parsed || !parsed->has_offset) {
    throw Error("--generated-at needs an ISO-8601 time with a UTC offset.");
  }
  return std::chrono::floor<std::chrono::seconds>(parsed->instant);
}

// With no --valid-days this defaults to 30 days, which is 2592000 seconds.
std::chrono::seconds valid_for(const std::map<std::string, std::vector<std::string>>& o) {
  if (!o.contains("valid-days")) return std::chrono::seconds(30 * 24 * 3600);
  const std::string& text = o.at("valid-days").back();
  std::size_t used = 0;
  double days = 0;
  // std::stod throws both when nothing converts and when the value is out of range. Either case
  // sets used to 0, so both fall into the same refusal below.
  try {
    days = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The whole text must be the number. For "7d", used is 1 against a size of 2, so it is refused.
  if (used == 0 || used != text.size()) throw Error("--valid-days needs a number of days.");
  // Fractional days are kept and then cut toward zero: "1.5" gives 1.5 * 86400 = 129600 seconds.
  return std::chrono::seconds(static_cast<long long>(days * 24 * 3600));
}

int run(int argc, char** argv) {
  auto o = update::parse_tool_arguments(
      argc, argv,
      {"help", "version", "output", "valid-days", "generated-at", "windows-artifact", "windows-url",
       "macos-artifact", "macos-url", "linux-artifact", "linux-url"});
  if (o.contains("help")) {
    std::cout << USAGE;
    return 0;
  }
  if (!o.contains("version") || !o.contains("output")) {
    std::cerr << USAGE;
    return 2;
  }
  update::ManifestInputs inputs;
  inputs.version = o["version"].back();
  inputs.generated_at = generated_at(o);
  inputs.valid_for = valid_for(o);
  // Artifacts are pushed in the order windows, macos, linux, whatever order the arguments came in.
  for (std::string platform : {"windows", "macos", "linux"}) {
    bool has_file = o.contains(platform + "-artifact"), has_url = o.contains(platform + "-url");
    // A file without its URL, or a URL without its file, fails the whole run before anything is
    // written.
    if (has_file != has_url) {
      throw Error("--" + platform + "-artifact and --" + platform + "-url go together.");
    }
    if (has_file) {
      inputs.artifacts.push_back(
          {platform, o[platform + "-artifact"].back(), o[platform + "-url"].back()});
    }
  }
  std::string text = update::manifest_text(update::make_release_manifest(inputs));
  // The output is only opened after the manifest text is built, so a failure in building it leaves
  // an existing file untouched.
  std::ofstream out(o["output"].back(), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream state after close() reflects a failure to open, to write or to flush.
  if (!out) throw Error("Could not write " + o["output"].back() + ".");
  std::cout << "Wrote " << o["output"].back() << " for version " << inputs.version << "."
            << std::endl;
  return 0;
}

}  // namespace

// Usage errors have already returned 2 from run(); any exception thrown becomes status 1 with its
// message.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::cerr << "palvorn-release-manifest: " << failure.what() << std::endl;
    return 1;
  }
}
