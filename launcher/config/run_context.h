// The run context: what the start of a run learns once (whether it is packaged, the packaged
// configuration, the launcher's version, where the resource files lie, and how outbound HTTP
// requests are made) and hands to each later stage as the part that stage needs. Built on the
// main thread after the packaged resources are opened and never changed afterwards, so any
// thread may read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"

namespace palvorn::config {

// The resource files that the stages read, as absolute paths.
struct ResourceFiles {
  std::filesystem::path production_bundle;
  std::filesystem::path logo_png;
  std::filesystem::path logo_ico;
};

struct RunContext {
  bool packaged = false;
  PackagedConfig packaged_config;
  std::string version = "0.0.0";  // version_of(packaged_config)
  ResourceFiles resources;
  net::HttpSettings http;  // the packaged CA bundle (packaged runs only) and the User-Agent

  // The trust configuration of update checks: the packaged configuration in packaged runs;
  // none in other runs, which read the manifest unsigned.
  std::optional<PackagedConfig> update_trust() const;
};

// Reads the packaged configuration and resolves the resource files; call after
// open_packaged_resources. Never fails.
RunContext make_run_context();

}  // namespace palvorn::config
