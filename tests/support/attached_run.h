// An unpackaged launcher run as the controller tests need it: `--once` with the local server on
// a port of the system's choosing and the bundle from a file, attached to a fresh headless
// Chromium that shows the stand-in game page (whose player is null), with the controller API at
// a given URL. Construction waits until the launcher runs and the page holds the injected
// controller origin.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/chromium.h"
#include "tests/support/controller_api.h"
#include "tests/support/game_page.h"
#include "tests/support/launcher_run.h"
#include "tests/support/temp_dir.h"

namespace palvorn::test_support {

class AttachedUnpackagedRun {
 public:
  // A failure to get that far is reported as a test failure, and `origin` stays empty. An empty
  // `api_url` leaves the API address out. A `wrapper` (a program and its first arguments, such
  // as prlimit with a limit) starts the launcher: it runs the launcher's command line after its
  // own, in the same process.
  AttachedUnpackagedRun(const std::string& api_url, const std::string& bundle,
                        const std::vector<std::string>& wrapper = {});

  // The page's side of the local server: the injected controller origin and the game's origin.
  PageClient page() { return PageClient{origin, game.server().origin()}; }

  GamePage game;
  std::string game_url;
  TempDir work;
  std::unique_ptr<HeadlessChromium> chrome;
  std::unique_ptr<LauncherProcess> launcher;
  std::string origin;  // window.__PALVORN_CONTROLLER_ORIGIN__ of the game page
};

}  // namespace palvorn::test_support
