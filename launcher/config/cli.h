// The command line: a hand-written long-option parser and `parse_args`, which turns the
// arguments, the two environment variables and the packaged configuration into LaunchOptions
// and applies the hosted-platform check and, in packaged runs, the packaged-build rules.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "launcher/config/launch_options.h"
#include "launcher/config/packaged_config.h"
#include "launcher/config/run_context.h"

namespace palvorn::config {

// Thrown for help (status 0) and usage errors (status 2) after the text has been printed.
// main exits with the status and writes no failure report.
struct CommandLineExit {
  int status;
};

// `args` are the items after the program name. Reads PALVORN_API_URL and
// PALVORN_UPDATE_MANIFEST_URL; the packaged configuration comes from the run context. Throws
// CommandLineExit for help and usage errors, and Error with the exact message when the
// hosted-platform check, a packaged-build rule or a trust rule fails.
LaunchOptions parse_args(const std::vector<std::string>& args, const RunContext& context);

// Everything parse_args takes from outside the argument list, so that each rule can be run
// without a packaged binary or a real environment.
struct ParseInputs {
  bool packaged = false;
  PackagedConfig config;
  std::optional<std::string> env_api_url;              // PALVORN_API_URL
  std::optional<std::string> env_update_manifest_url;  // PALVORN_UPDATE_MANIFEST_URL
  std::string default_profile;
  std::ostream* out = nullptr;  // help; standard output when null
  std::ostream* err = nullptr;  // usage errors; standard error when null
};

LaunchOptions parse_args(const std::vector<std::string>& args, const ParseInputs& inputs);

// The usage line, and the whole help text, as printed.
std::string usage_text();
std::string help_text();

// True when PALVORN_UPDATE_MANIFEST_URL is set and not empty, or an item is exactly
// "--update-manifest-url" or begins with "--update-manifest-url=".
bool has_packaged_update_override(const std::vector<std::string>& args,
                                  const std::optional<std::string>& env_update_manifest_url);

// Fails when `api_url` names a hosted-platform project but not the Palvorn API function.
void check_hosted_platform_api_url(const std::string& api_url);

// The packaged-build rules in order; on success replaces api_url and update_manifest_url by
// the embedded values.
void apply_packaged_rules(LaunchOptions& options, const PackagedConfig& config,
                          bool update_override);

}  // namespace palvorn::config
