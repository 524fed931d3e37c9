/*
 * Starts and stops a headless Chromium, and finds the browsers left running on a profile by
 * reading /proc, both to match command lines and to see when processes are gone. The constructor
 * runs the wrapper with debug port 0 and polls the profile's DevToolsActivePort for the port
 * Chromium chose. It then waits for /json/version, and any failure stops the browser before it
 * throws. stop() kills the process group, then the direct process, then any process still naming
 * the profile, so browsers that left the group die too.
 */
#include "tests/support/chromium.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "launcher/browser/page_targets.h"
#include "launcher/browser/ws_client.h"
#include "launcher/net/http.h"
#include "tests/support/address_space.h"
#include "tests/support/eventually.h"

namespace palvorn::test_support {

namespace {

// Gone, or a zombie that its parent has yet to collect.
bool process_gone(pid_t pid) {
  // The state letter comes after the last ')' and a space, because the command name inside the
  // parentheses may itself hold ')'. A file that cannot be read gives empty text and counts as
  // gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

}  // namespace

std::filesystem::path chromium_wrapper() {
  if (!std::filesystem::exists("/usr/bin/chromium")) {
    throw std::runtime_error("Debian's chromium is not installed (scripts/bootstrap installs it)");
  }
  return std::filesystem::path(PALVORN_SOURCE_DIR) / "tests/support/chromium_wrapper.sh";
}

int read_devtools_active_port(const std::filesystem::path& profile, double timeout) {
  int port = 0;
  eventually(
      [&] {
        std::ifstream in(profile / "DevToolsActivePort");
        // A half-written file reads as no number or as 0, so polling goes on until a positive port
        // is read.
        return in >> port && port > 0;
      },
      timeout, std::chrono::milliseconds(20));
  return port > 0 ? port : 0;
}

HeadlessChromium::HeadlessChromium(const std::vector<std::string>& args)
    : profile_("palvorn-chromium") {
  platform::ProcessSpec spec;
  spec.argv = {chromium_wrapper().string(), "--remote-debugging-port=0",
               "--user-data-dir=" + profile_.path().string(), "--no-default-browser-check"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The overrides are fixed when the browser starts, so ports made public later are not seen by
  // this browser.
  spec.env[PUBLIC_ADDRESS_SPACE_ENV] = public_address_space_overrides();
  spec.output = platform::ProcessOutput::DISCARD;
  // A new group lets stop() reach the browser's child processes with one signal sent to the
  // negative pid.
  spec.new_process_group = true;
  process_ = platform::start_process(spec);
  debug_port_ = read_devtools_active_port(profile_.path(), 30);
  if (debug_port_ == 0 ||
      !net::wait_for_http(browser::devtools_http_url(debug_port_, "/json/version"),
                          std::chrono::seconds(30), {})) {
    stop();
    throw std::runtime_error("headless Chromium did not open its debug port");
  }
}

HeadlessChromium::~HeadlessChromium() { stop(); }

void HeadlessChromium::close_all_pages() {
  const std::string browser_url = net::request_json(
      browser::devtools_http_url(debug_port_, "/json/version"), {})["webSocketDebuggerUrl"];
  for (const auto& page : browser::list_page_targets(debug_port_)) {
    browser::DevToolsWebSocket ws(browser_url);
    ws.call("Target.closeTarget", browser::Json{{"targetId", page.id}});
  }
  if (!eventually([&] { return browser::list_page_targets(debug_port_).empty(); }, 10,
                  std::chrono::milliseconds(20))) {
    throw std::runtime_error("Chromium kept a page open");
  }
}

void HeadlessChromium::stop() {
  // process_ is reset at the end, so any later call returns here.
  if (!process_) return;
  ::kill(-process_->pid(), SIGKILL);
  process_->kill();
  process_->wait_for(std::chrono::seconds(10));
  // Catches browsers on this profile that are outside the killed group.
  kill_chromium_on_profile(profile_.path());
  process_.reset();
}

int kill_chromium_on_profile(const std::filesystem::path& profile) {
  const std::string marker = "--user-data-dir=" + profile.string();
  int signalled = 0;
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Chromium may rewrite its command line into one space-separated text, so the marker is
    // looked for as a whole word of either form.
    for (std::size_t at = cmdline.find(marker); at != std::string::npos;
         at = cmdline.find(marker, at + 1)) {
      // Requiring a separator on both sides keeps the profile /tmp/p from matching /tmp/p2: there
      // the byte after the marker is '2', so that match is skipped.
      const bool starts = at == 0 || cmdline[at - 1] == '\0' || cmdline[at - 1] == ' ';
      const std::size_t end = at + marker.size();
      const bool ends = end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ';
      if (starts && ends) {
        pids.push_back(static_cast<pid_t>(std::stoi(name)));
        // One match is enough to record the pid.
        break;
      }
    }
  }
  for (pid_t pid : pids) {
    // kill fails for processes that are already gone, and those are not counted.
    if (::kill(pid, SIGKILL) == 0) ++signalled;
  }
  // Give the processes a moment to go, so that the profile can be removed after them.
  eventually([&] { return std::all_of(pids.begin(), pids.end(), process_gone); }, 5,
             std::chrono::milliseconds(10));
  return signalled;
}

}  // namespace palvorn::test_support
