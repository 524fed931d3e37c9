#include "tests/support/page_eval.h"

#include <chrono>
#include <thread>

#include "launcher/browser/ws_client.h"

namespace palvorn::test_support {

nlohmann::ordered_json evaluate_in_page(const browser::PageTarget& tab,
                                        const std::string& expression) {
  browser::DevToolsWebSocket ws(tab.web_socket_debugger_url);
  auto reply = ws.call("Runtime.evaluate", nlohmann::ordered_json{{"expression", expression},
                                                                  {"awaitPromise", true},
                                                                  {"returnByValue", true}});
  ws.close();
  return reply["result"]["result"].value("value", nlohmann::ordered_json());
}

bool wait_in_page(const browser::PageTarget& tab, const std::string& expression, double timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  for (;;) {
    try {
      if (evaluate_in_page(tab, expression) == true) return true;
    } catch (const std::exception&) {
      // The page may be navigating or gone for a moment.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool wait_loaded(const browser::PageTarget& tab, double timeout) {
  return wait_in_page(tab, "document.readyState === 'complete' && location.protocol === 'http:'",
                      timeout);
}

std::optional<browser::PageTarget> loaded_page(int debug_port, const std::string& url,
                                               double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      for (const auto& page : browser::list_page_targets(debug_port)) {
        if (page.url == url && wait_loaded(page)) return page;
      }
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace palvorn::test_support
