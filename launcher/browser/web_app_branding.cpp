// Branding of the game's installed web app: its icons in the browser profile become the
// launcher's logos.
#include "launcher/browser/web_app_branding.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/platform/files.h"
#include "launcher/util/digest.h"

namespace palvorn::browser {

namespace fs = std::filesystem;

namespace {

// Every path used here lies under the profile's Default/Web Applications directory.
fs::path web_applications(const fs::path& profile) {
  return profile / "Default" / "Web Applications";
}

// The app's downloaded icons live here; whether this directory exists is what counts as installed.
fs::path manifest_resources(const fs::path& profile) {
  return web_applications(profile) / "Manifest Resources" / MINIBIA_PWA_APP_ID;
}

// The app's shortcut icons live here, in a directory named _crx_ followed by the app id.
fs::path integration_directory(const fs::path& profile) {
  return web_applications(profile) / (std::string("_crx_") + MINIBIA_PWA_APP_ID);
}

// Turns an unreadable file into a filesystem_error, the failure type the header declares.
std::string read_bytes(const fs::path& path) {
  std::optional<std::string> bytes = platform::read_file_if_readable(path);
  if (!bytes) {
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  return std::move(*bytes);
}

// Truncates and rewrites the file in place. close() flushes before the stream state is checked, so
// a failed flush also throws.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
  }
}

bool has_extension(const fs::path& path, const char* extension) {
  return path.extension() == extension;
}

// Walks the whole tree, subdirectories included, and overwrites only regular .png files. The
// iterator throws if the directory is missing, which the caller has ruled out first.
int replace_pngs(const fs::path& directory, const std::string& logo) {
  int replaced = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && has_extension(entry.path(), ".png")) {
      write_bytes(entry.path(), logo);
      ++replaced;
    }
  }
  return replaced;
}

int replace_icos(const fs::path& directory, const std::string& logo) {
  // With no integration directory there are no shortcut icons: 0 replaced, not an error.
  if (!fs::exists(directory)) return 0;
  // The side file holds the 16 raw MD5 bytes of the logo, not a hex string, and is identical for
  // every icon.
  const std::string digest = util::md5_raw(logo);
  // Paths are collected first so that writing files does not happen while the directory is being
  // iterated.
  std::vector<fs::path> icons;
  // Only the top level is scanned, so ICO files in subdirectories are never touched.
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.is_regular_file() && has_extension(entry.path(), ".ico"))
      icons.push_back(entry.path());
  }
  for (const auto& icon : icons) {
    write_bytes(icon, logo);
    write_bytes(icon.string() + ".md5", digest);
  }
  return static_cast<int>(icons.size());
}

}  // namespace

// The error_code overload makes a missing or inaccessible profile give false instead of throwing.
bool is_minibia_pwa_installed(const fs::path& profile) {
  std::error_code ec;
  return fs::is_directory(manifest_resources(profile), ec);
}

bool apply_palvorn_pwa_branding(const fs::path& profile, const fs::path& logo_png,
                                const fs::path& logo_ico) {
  // All three checks run before any write, so a missing logo or app leaves every icon unchanged.
  if (!fs::is_directory(manifest_resources(profile)) || !fs::is_regular_file(logo_png) ||
      !fs::is_regular_file(logo_ico)) {
    return false;
  }
  // The PNG pass finishes before the ICO pass starts, so a failure in the second pass leaves the
  // PNGs already replaced.
  const int pngs = replace_pngs(manifest_resources(profile), read_bytes(logo_png));
  const int icos = replace_icos(integration_directory(profile), read_bytes(logo_ico));
  // True when either pass replaced at least one file.
  return pngs + icos > 0;
}

}  // namespace palvorn::browser
