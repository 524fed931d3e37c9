// palvorn-pack: writes a packaged executable, the launcher with the resource archive appended.
//   palvorn-pack --launcher FILE --resources DIR --output FILE [--unchecked-config]
// A Mach-O launcher, thin or universal, carries the archive inside each slice instead, before
// the slice's code signature, which is written again to cover it (archive_macho.h).
// DIR holds dist/, assets/ and the CA bundle at certs/ca-bundle.pem; every regular file below
// those three folders is packed. The configuration is refused, naming the member at fault, when
// a packaged run of it would refuse it (see launcher/update/release_config.h); tests of those
// refusals pack theirs with --unchecked-config. The output is written beside itself first and then
// renamed, so a failed run never leaves a half-written executable under the output name.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/config/archive.h"
#include "launcher/config/archive_macho.h"
#include "launcher/config/packaged_config.h"
#include "launcher/platform/errors.h"
#include "launcher/platform/files.h"
#include "launcher/update/release_config.h"

namespace fs = std::filesystem;
using palvorn::Error;
using palvorn::config::ArchiveEntry;

namespace {

const char USAGE[] = "usage: palvorn-pack --launcher FILE --resources DIR --output FILE";
const char HELP[] =
    "         [--unchecked-config]\n"
    "Writes FILE, the launcher with the resources of DIR appended: DIR/dist (the configuration\n"
    "palvorn-config.json and the bundle palvorn.production.js), DIR/assets (the logos) and\n"
    "DIR/certs/ca-bundle.pem. A configuration that a packaged run would refuse is refused,\n"
    "naming the member at fault; --unchecked-config packs it as it stands (for tests).\n";

// Asked for the help text: printed on standard output, status 0.
struct HelpRequested {};
const char* const RESOURCE_FOLDERS[] = {"dist", "assets", "certs"};

struct UsageError {
  std::string message;
};

struct Arguments {
  fs::path launcher;
  fs::path resources;
  fs::path output;
  bool check_config = true;
};

Arguments parse_arguments(int argc, char** argv) {
  std::map<std::string, std::optional<std::string>> values = {
      {"--launcher", std::nullopt}, {"--resources", std::nullopt}, {"--output", std::nullopt}};
  bool check_config = true;
  for (int i = 1; i < argc; ++i) {
    std::string item = argv[i];
    if (item == "--help" || item == "-h") throw HelpRequested{};
    if (item == "--unchecked-config") {
      check_config = false;
      continue;
    }
    std::optional<std::string> value;
    if (const auto eq = item.find('='); eq != std::string::npos && item.rfind("--", 0) == 0) {
      value = item.substr(eq + 1);
      item.resize(eq);
    }
    if (values.count(item) == 0) throw UsageError{"unknown argument: " + item};
    if (!value) {
      if (i + 1 >= argc) throw UsageError{"missing value for " + item};
      value = argv[++i];
    }
    if (value->empty()) throw UsageError{"empty value for " + item};
    values[item] = value;
  }
  for (const auto& [name, value] : values) {
    if (!value) throw UsageError{"missing " + name};
  }
  return {*values["--launcher"], *values["--resources"], *values["--output"], check_config};
}

std::string read_file(const fs::path& path) {
  std::optional<std::string> data = palvorn::platform::read_file_if_readable(path);
  if (!data) throw Error("cannot read " + path.string());
  return std::move(*data);
}

// The archive's entries: every regular file below dist/, assets/ and certs/, sorted by name.
std::vector<ArchiveEntry> collect_resources(const fs::path& dir) {
  if (!fs::is_directory(dir)) throw Error("resource folder not found: " + dir.string());
  for (const char* folder : {"dist", "assets"}) {
    if (!fs::is_directory(dir / folder)) {
      throw Error("resource folder " + dir.string() + " has no " + folder + "/ folder");
    }
  }
  if (!fs::is_regular_file(dir / "certs/ca-bundle.pem")) {
    throw Error("resource folder " + dir.string() + " has no CA bundle at certs/ca-bundle.pem");
  }
  std::vector<ArchiveEntry> entries;
  for (const char* folder : RESOURCE_FOLDERS) {
    for (const auto& item : fs::recursive_directory_iterator(dir / folder)) {
      if (!item.is_regular_file()) continue;
      const std::string name = item.path().lexically_relative(dir).generic_string();
      entries.push_back({name, read_file(item.path())});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  return entries;
}

const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, const std::string& name) {
  for (const ArchiveEntry& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The configuration and the bundle as a packaged run of them would check them.
void check_config(const std::vector<ArchiveEntry>& entries) {
  const ArchiveEntry* config = find_entry(entries, "dist/palvorn-config.json");
  const ArchiveEntry* bundle = find_entry(entries, "dist/palvorn.production.js");
  if (!config) throw Error("the resources hold no dist/palvorn-config.json");
  if (!bundle) throw Error("the resources hold no dist/palvorn.production.js");
  try {
    palvorn::update::check_release_config(palvorn::config::parse_packaged_config(config->data),
                                          bundle->data);
  } catch (const Error& error) {
    throw Error("dist/palvorn-config.json: " + std::string(error.what()));
  }
}

void write_executable(const fs::path& output, const std::string& packed) {
  const fs::path temp = output.string() + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      throw Error("cannot write " + temp.string());
    }
  }
  fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::rename(temp, output);
}

int pack(const Arguments& args) {
  if (!fs::is_regular_file(args.launcher)) {
    throw Error("launcher not found: " + args.launcher.string());
  }
  std::error_code ec;
  if (fs::exists(args.output) && fs::equivalent(args.output, args.launcher, ec)) {
    throw Error("the output must not be the launcher itself");
  }
  if (palvorn::config::ResourceArchive::open(args.launcher)) {
    throw Error("the launcher already carries a resource archive: " + args.launcher.string());
  }
  const std::string image = read_file(args.launcher);
  const std::vector<ArchiveEntry> entries = collect_resources(args.resources);
  if (args.check_config) check_config(entries);
  if (palvorn::config::macho::parse_slices(std::string_view(image).substr(0, 4096), image.size())) {
    const auto archive_at = [&](std::uint64_t offset) {
      return palvorn::config::build_resource_archive(entries, offset);
    };
    const std::string packed =
        palvorn::config::macho::pack(image, archive_at, args.output.filename().string());
    // The signatures are checked once more as a player's system will, before anything is
    // written: a fault here must never reach a release.
    for (const auto& check : palvorn::config::macho::verify_signatures(packed)) {
      if (!check.problems.empty()) {
        throw Error("the packed " + check.architecture +
                    " slice fails its signature check: " + check.problems.front());
      }
    }
    write_executable(args.output, packed);
  } else {
    write_executable(args.output,
                     image + palvorn::config::build_resource_archive(entries, image.size()));
  }
  std::cout << "Packed " << entries.size() << " resource files into " << args.output.string() << "."
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return pack(parse_arguments(argc, argv));
  } catch (const HelpRequested&) {
    std::cout << USAGE << "\n" << HELP;
    return 0;
  } catch (const UsageError& e) {
    std::cerr << USAGE << "\npalvorn-pack: error: " << e.message << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "palvorn-pack: " << e.what() << std::endl;
    return 1;
  }
}
