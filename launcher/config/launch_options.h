// The parsed command line, read by every later start-up stage and never changed after S0. The
// local server's bound port travels beside it, in the server stage's result.
#pragma once

#include <optional>
#include <string>

namespace palvorn::config {

struct LaunchOptions {
  std::string url;
  int server_port = 3100;
  int debug_port = 9222;
  bool attach = false;
  bool dev = false;
  bool no_server = false;
  std::optional<std::string> bundle_file;
  std::string api_url;
  std::string update_manifest_url;
  bool tab = false;
  bool once = false;
  double poll_interval = 1.0;
  std::string profile;
};

}  // namespace palvorn::config
