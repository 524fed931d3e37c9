/*
 * Evaluates JavaScript in a browser page over its DevTools WebSocket and builds waits on top of
 * that. wait_in_page polls evaluate_in_page through eventually, and wait_loaded polls a fixed
 * readiness expression. loaded_page repeatedly lists the browser's targets for a URL and then
 * waits for that page to load. Each evaluation opens and closes its own connection, so no state is
 * kept between calls.
 */
#include "tests/support/page_eval.h"

#include "launcher/browser/ws_client.h"
#include "tests/support/eventually.h"

namespace palvorn::test_support {

nlohmann::ordered_json evaluate_in_page(const browser::PageTarget& tab,
                                        const std::string& expression) {
  browser::DevToolsWebSocket ws(tab.web_socket_debugger_url);
  auto reply = ws.call("Runtime.evaluate", nlohmann::ordered_json{{"expression", expression},
                                                                  {"awaitPromise", true},
                                                                  {"returnByValue", true}});
  ws.close();
  // The protocol nests the evaluation under result.result, and with returnByValue the value sits
  // in "value"; when that member is absent, a JSON null is returned.
  return reply["result"]["result"].value("value", nlohmann::ordered_json());
}

bool wait_in_page(const browser::PageTarget& tab, const std::string& expression, double timeout) {
  return eventually(
      [&] {
        try {
          // Only a JSON true counts: a truthy number or string compares unequal and keeps the wait
          // going.
          return evaluate_in_page(tab, expression) == true;
        } catch (const std::exception&) {
          return false;  // the page may be navigating or gone for a moment
        }
      },
      timeout);
}

bool wait_loaded(const browser::PageTarget& tab, double timeout) {
  return wait_in_page(tab, "document.readyState === 'complete' && location.protocol === 'http:'",
                      timeout);
}

std::optional<browser::PageTarget> loaded_page(int debug_port, const std::string& url,
                                               double timeout) {
  std::optional<browser::PageTarget> loaded;
  eventually(
      [&] {
        try {
          for (const auto& page : browser::list_page_targets(debug_port)) {
            // wait_loaded runs with its default of 10 seconds here, so one poll can spend that
            // long on a page at url; the first matching page that loads wins.
            if (page.url == url && wait_loaded(page)) {
              loaded = page;
              return true;
            }
          }
        } catch (const std::exception&) {
          // Chromium may not list its targets yet.
        }
        return false;
      },
      timeout);
  return loaded;
}

}  // namespace palvorn::test_support
