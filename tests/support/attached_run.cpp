/*
 * Builds the attached run in order: it writes the bundle, starts Chromium on the game URL, puts
 * together the launcher's command line (optionally behind a wrapper), starts the launcher and
 * waits for its banner, then reads the injected origin from the page.
 */
#include "tests/support/attached_run.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace palvorn::test_support {

AttachedUnpackagedRun::AttachedUnpackagedRun(const std::string& api_url, const std::string& bundle,
                                             const std::vector<std::string>& wrapper)
    : game_url(game.url("?pwa=1&client=empty")) {
  work.write_file("bundle.js", bundle);
  // Chromium has to be running first, because its debug port goes into the launcher's --debug-port
  // option.
  chrome = std::make_unique<HeadlessChromium>(std::vector<std::string>{game_url});
  LaunchSpec spec;
  if (!wrapper.empty()) {
    spec.program = wrapper.front();
    spec.args.assign(wrapper.begin() + 1, wrapper.end());
    // The launcher binary becomes the wrapper's last argument, so the wrapper runs it with the
    // options added below.
    spec.args.push_back(launcher_binary().string());
  }
  // The update check meets a port where nothing listens: it fails at once and the run goes on.
  spec.args.insert(
      spec.args.end(),
      {"--update-manifest-url",
       "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/m.json", "--server-port",
       "0", "--attach", "--debug-port", std::to_string(chrome->debug_port()), "--url", game_url,
       "--bundle-file", (work / "bundle.js").string(), "--once"});
  if (!api_url.empty()) spec.args.insert(spec.args.end(), {"--api-url", api_url});
  launcher = std::make_unique<LauncherProcess>(spec);
  if (!launcher->wait_for_stdout("PalVorn running", 60)) {
    ADD_FAILURE() << "the launcher did not start: " << launcher->err_so_far();
    return;
  }
  origin = injected_controller_origin(chrome->debug_port(), game_url);
  EXPECT_FALSE(origin.empty()) << "the page was not injected: " << launcher->err_so_far();
}

}  // namespace palvorn::test_support
