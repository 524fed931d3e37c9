// Placeholder until the HTTP helpers land.
#include "launcher/net/http.h"

namespace palvorn::net {

std::unique_ptr<HttpResponse> urlopen(const HttpRequest&, double) {
  throw NetworkError("HTTP client not built yet", false);
}
std::unique_ptr<HttpResponse> urlopen(const std::string&, double) {
  throw NetworkError("HTTP client not built yet", false);
}
Json request_json(const std::string& url) { return urlopen(url, 5)->read_all(); }
bool wait_for_http(const std::string&, double) { return false; }
void set_ca_bundle_override_for_tests(const std::string&) {}

}  // namespace palvorn::net
