/*
 * Serves a fixed game page on /play and /play/ and a plain page on every other path, all from one
 * loopback test server that is made public during construction; url() and other_url() build
 * addresses on that server.
 */
#include "tests/support/game_page.h"

#include "tests/support/address_space.h"

namespace palvorn::test_support {

namespace {

// Only client=player (also the default when the parameter is absent), empty and throw set anything
// up; none, or any unknown value, leaves window.gameClient undefined.
constexpr char GAME_HTML[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Minibia</title></head>
<body><canvas id="game" width="64" height="64"></canvas>
<script>
(function () {
  var mode = new URLSearchParams(location.search).get("client") || "player";
  if (mode === "player") {
    window.gameClient = { player: { name: "Tester", level: 8 } };
  } else if (mode === "empty") {
    window.gameClient = { player: null };
  } else if (mode === "throw") {
    Object.defineProperty(window, "gameClient", {
      get: function () { throw new Error("game client unavailable"); }
    });
  }
})();
</script></body></html>
)";

constexpr char OTHER_HTML[] =
    "<!doctype html><html><head><title>Not the game</title></head><body>lobby</body></html>\n";

}  // namespace

GamePage::GamePage() {
  const auto game = TestResponse::text(200, GAME_HTML, "text/html; charset=utf-8");
  server_.route("/play", game);
  server_.route("/play/", game);
  server_.route("*", TestResponse::text(200, OTHER_HTML, "text/html; charset=utf-8"));
  make_public(server_.port());
}

std::string GamePage::url(const std::string& query, const std::string& host) const {
  // The query is appended straight after the path, so it must begin with '?'.
  return server_.url("/play", host) + query;
}

std::string GamePage::other_url(const std::string& path) const { return server_.url(path); }

}  // namespace palvorn::test_support
