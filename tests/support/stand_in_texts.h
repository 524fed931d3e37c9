// The texts that the tests' stand-ins serve and that the launcher's runs print, shared by every
// test that needs them: the stand-in bundle, the stand-in game page of the packaged runs, and the
// gate's message when no manifest could be verified.
#pragma once

#include <string>

namespace palvorn::test_support {

// The bundle that the stand-in runs serve: it marks the runtime as ready and does nothing else.
inline const std::string BUNDLE = "window.__PALVORN_RUNTIME_READY__ = true;\n";

// The smallest game page: the player's client holds one named player.
inline constexpr char GAME_HTML[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Minibia</title></head>"
    "<body><script>window.gameClient = {player: {name: \"Tester\"}};</script></body></html>\n";

// The gate's refusal when the update check could verify no manifest.
inline constexpr char UNVERIFIED[] =
    "PalVorn could not verify that it is current. Check your internet connection and reopen "
    "PalVorn.";

}  // namespace palvorn::test_support
