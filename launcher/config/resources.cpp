#include "launcher/config/resources.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "launcher/config/archive.h"
#include "launcher/config/resource_folder.h"
#include "launcher/platform/errors.h"

namespace palvorn::config {

namespace fs = std::filesystem;

namespace {

// Written once by open_packaged_resources on the main thread before any other thread starts;
// read by any thread afterwards.
std::atomic<bool> g_packaged{false};
std::mutex g_dir_mutex;
// Guarded by g_dir_mutex. The path stays after removal, so that a late reader in a packaged run
// finds nothing instead of falling back to files beside the executable.
fs::path g_resource_dir;
bool g_removed = false;

fs::path resource_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  return g_resource_dir;
}

void remove_at_exit() { remove_packaged_resources(); }

}  // namespace

void open_packaged_resources() {
  const fs::path executable = executable_path();
  // A run that cannot tell whether it is packaged must not take the rules and files of an
  // unpackaged one: it stops and says what it could not read.
  if (executable.empty()) {
    throw Error("Could not find the running executable: " + executable_path_source() +
                " cannot be read.");
  }
  std::optional<ResourceArchive> archive = ResourceArchive::open(executable);
  if (!archive) return;
  const fs::path dir = make_resource_folder("palvorn-resources");
  {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    g_resource_dir = dir;
  }
  // Covers a std::exit from anywhere; the regular ways out remove it themselves.
  static const bool registered = std::atexit(remove_at_exit) == 0;
  (void)registered;
  archive->extract_to(dir);
  g_packaged.store(true, std::memory_order_release);
}

void remove_packaged_resources() {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  if (g_resource_dir.empty() || g_removed) return;
  std::error_code ec;
  fs::remove_all(g_resource_dir, ec);
  g_removed = true;
}

bool is_packaged() { return g_packaged.load(std::memory_order_acquire); }

fs::path project_root() {
  // A launcher at ROOT/build/palvorn gives ROOT.
  return executable_path().parent_path().parent_path();
}

fs::path resource_path(std::string_view relative) {
  const fs::path rel = fs::path(std::string(relative)).make_preferred();
  if (is_packaged()) return resource_dir() / rel;
  return project_root() / rel;
}

std::optional<fs::path> ca_bundle_path() {
  if (!is_packaged()) return std::nullopt;
  const fs::path path = resource_path(CA_BUNDLE);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace palvorn::config
