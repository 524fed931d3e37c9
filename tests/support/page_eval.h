// Looking into a page of a real browser from a test: evaluate an expression over the page's
// DevTools endpoint, and wait until a page has loaded or a condition holds.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "launcher/browser/page_targets.h"

namespace palvorn::test_support {

// True in a game page that runs the bundle injected from a local server on localhost.
inline constexpr char INJECTED_FROM_LOCALHOST[] =
    "window.__PALVORN_RUNTIME_READY__ === true && "
    "String(window.__PALVORN_INSTALLER_INJECTED__).startsWith('http://localhost:')";

// The value of `expression` in the page (a promise is awaited); null when it has none.
nlohmann::ordered_json evaluate_in_page(const browser::PageTarget& tab,
                                        const std::string& expression);

// Polls `expression` every 50 ms until it is true or `timeout` seconds pass; true when it held.
// Failures to reach the page count as false.
bool wait_in_page(const browser::PageTarget& tab, const std::string& expression, double timeout);

// Waits until the page's own document (not the browser's initial empty one) has loaded.
bool wait_loaded(const browser::PageTarget& tab, double timeout = 10);

// The page that the browser on `debug_port` lists at `url`, once its own document has loaded;
// nullopt when none has within `timeout` seconds.
std::optional<browser::PageTarget> loaded_page(int debug_port, const std::string& url,
                                               double timeout = 30);

}  // namespace palvorn::test_support
