// The local server's gate as a real Chromium meets it, shared by the end-to-end tests of the
// Linux and the Windows launcher: a table of the requests that the bundle makes from the game
// page (GETs, and a POST with JSON and the session header, which the browser preflights), a
// page script that makes them, and the checks that the game origin gets every answer while a
// page of another origin gets none.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/browser/page_targets.h"

namespace palvorn::test_support {

// What the answers of a running local server carry.
struct GateServer {
  int port = 0;
  std::string version;  // the launcher's version, as the health object gives it
  std::string bundle;   // the bytes of the bundle file
};

struct GateCase {
  std::string name;
  std::string url;   // JavaScript that gives the URL from `base`, the controller origin
  std::string init;  // the fetch's options, JavaScript
  // The exact body that the game page reads, or its beginning when `whole` is false.
  std::string (*body)(const GateServer&);
  bool whole;
};

const std::vector<GateCase>& gate_cases();

// Makes every request of the table from `page`, once its own document has loaded, against
// `controller_origin` ("http://localhost:{port}/{secret}"); returns one record per case, in
// table order: {name, ok, status, body}, or {name, ok: false, error} when the fetch failed.
nlohmann::ordered_json run_gate_requests(const browser::PageTarget& page,
                                         const std::string& controller_origin);

// Checks (as test failures, each naming `what`) that every case was answered with its body.
void expect_gate_answered(const nlohmann::ordered_json& results, const GateServer& server,
                          const std::string& what);

// Checks that the browser delivered no answer at all: every fetch failed.
void expect_gate_refused(const nlohmann::ordered_json& results, const std::string& what);

}  // namespace palvorn::test_support
