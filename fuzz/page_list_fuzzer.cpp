// The browser's /json/list answer, read as the launcher reads it: the body as JSON, then the page
// entries. Every target that comes out names an endpoint.
#include "fuzz/fuzz_support.h"
#include "launcher/browser/page_targets.h"
#include "launcher/config/packaged_config.h"
#include "launcher/net/http.h"
#include "launcher/platform/errors.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto list = net::parse_json_response(std::string(fuzz::as_text(data, size)),
                                               "http://localhost:9222/json/list");
    for (const browser::PageTarget& page : browser::page_targets_of(list)) {
      FUZZ_CHECK(!page.web_socket_debugger_url.empty());
      (void)browser::is_matching_page(page.url_or_empty(), config::DEFAULT_GAME_URL);
    }
  } catch (const Error&) {
  }
  return 0;
}
