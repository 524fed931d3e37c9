// Where resource files are found, and the packaged resource archive.
//
// A packaged build is the launcher executable with a resource archive appended. At start-up
// the archive is checked and extracted into a fresh directory that only the user can access;
// `resource_path` then resolves into it. Unpackaged runs resolve against the project root,
// the parent of the directory that holds the launcher's program file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::config {

inline constexpr char PACKAGED_CONFIG[] = "dist/palvorn-config.json";
inline constexpr char PRODUCTION_BUNDLE[] = "dist/palvorn.production.js";
inline constexpr char LOGO_PNG[] = "assets/palvorn-logo.png";
inline constexpr char LOGO_ICO[] = "assets/palvorn-logo.ico";
// The PEM bundle of public root certificates that a packaged build trusts for HTTPS.
inline constexpr char CA_BUNDLE[] = "certs/ca-bundle.pem";

// Looks for a resource archive in the running executable. When one is present it is checked
// and extracted, and the run is packaged from then on. Fails with Error (a clear message)
// on an archive that is broken or truncated. Call once, at the start of main.
void open_packaged_resources();

// Removes the extracted resource directory. Safe to call more than once and from an exit path.
void remove_packaged_resources();

// True when the running executable carries a valid resource archive (after
// open_packaged_resources has found one).
bool is_packaged();

// Absolute path of a resource named by a relative path with "/" separators.
std::filesystem::path resource_path(std::string_view relative);

// The project root of unpackaged runs.
std::filesystem::path project_root();

// The CA bundle to trust for HTTPS: the packaged resource when present, else absent.
std::optional<std::filesystem::path> ca_bundle_path();

// The absolute path of the running executable, symbolic links resolved; empty when the system
// does not say (a root without /proc, for one).
std::filesystem::path executable_path();
// Where executable_path asks: "/proc/self/exe" on Linux, for a message that names it.
std::string executable_path_source();

}  // namespace palvorn::config
