// A stand-in for the game page, served by a loopback test server on
// http://127.0.0.1:{port}/play. The query chooses what the page holds, so that one server gives
// every kind of page (the query never changes whether a page matches the game URL):
//   client=player (default)  window.gameClient with a player
//   client=empty             window.gameClient whose player is null
//   client=none              no window.gameClient
//   client=throw             reading window.gameClient throws
// Every other path serves a plain page that is not the game. Like the real game, the server is
// in the public address space of every browser started after it (address_space.h).
#pragma once

#include <string>

#include "tests/support/http_test_server.h"

namespace palvorn::test_support {

class GamePage {
 public:
  GamePage();

  // "http://{host}:{port}/play" followed by `query` (for example "?pwa=1&client=none").
  std::string url(const std::string& query = "?pwa=1", const std::string& host = "127.0.0.1") const;
  // A page on the same server that is not the game.
  std::string other_url(const std::string& path = "/lobby") const;
  HttpTestServer& server() { return server_; }

 private:
  HttpTestServer server_;
};

}  // namespace palvorn::test_support
