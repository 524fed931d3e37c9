// A real headless Chromium for tests: started through tests/support/chromium_wrapper.sh with a
// temporary profile and a debug port of its own choosing (read back from the profile's
// DevToolsActivePort file, so no port is ever guessed), waited for until /json/version answers,
// and killed with its whole process group at the end. The game servers registered so far are
// in its public address space (address_space.h). A missing Chromium fails the test: the
// tests that need it are never skipped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/platform/process.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {

// PALVORN_SOURCE_DIR "/tests/support/chromium_wrapper.sh". Throws std::runtime_error when
// Debian's /usr/bin/chromium is not installed.
std::filesystem::path chromium_wrapper();

class HeadlessChromium {
 public:
  // Starts Chromium with `args` after the wrapper's own (for example a URL to open); throws
  // std::runtime_error when it does not answer on its debug port within 30 seconds.
  explicit HeadlessChromium(const std::vector<std::string>& args = {});
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int debug_port() const { return debug_port_; }
  const std::filesystem::path& profile() const { return profile_.path(); }
  platform::Process& process() { return *process_; }

  // Closes every page target over DevTools and waits until /json/list holds no page.
  void close_all_pages();
  // Kills the browser and every process it started; safe to call more than once.
  void stop();

 private:
  TempDir profile_;
  std::unique_ptr<platform::Process> process_;
  int debug_port_ = 0;
};

// Waits for Chromium started elsewhere on `profile` (for example by the launcher) to write its
// DevToolsActivePort file; returns the port, or 0 after `timeout` seconds.
int read_devtools_active_port(const std::filesystem::path& profile, double timeout);

// Kills every process whose command line names `profile` as its --user-data-dir (the browsers
// a test made the launcher start). Returns how many were signalled.
int kill_chromium_on_profile(const std::filesystem::path& profile);

}  // namespace palvorn::test_support
