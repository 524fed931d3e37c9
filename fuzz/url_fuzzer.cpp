// The URL split and everything built on it that reads outside URLs: the canonical update
// origin, the game-page match, the signature URL, percent-coding and query splitting.
#include "fuzz/fuzz_support.h"
#include "launcher/browser/page_targets.h"
#include "launcher/config/update_trust.h"
#include "launcher/platform/errors.h"
#include "launcher/update/signed_manifest.h"
#include "launcher/util/strings.h"
#include "launcher/util/url.h"

using namespace palvorn;

namespace {

// True when the split promises to give the text back: no bracketed host, or one that is closed
// and followed by nothing or ":". The host and port are the end of the authority, so what they
// write back, then the path, query and fragment, must be how the text ends; a "[::1]:x" in the
// user information does not count.
bool round_trips(std::string_view url, const util::UrlParts& parts) {
  if (!parts.host_bracketed) return true;
  std::string tail = "[" + parts.host + "]" + (parts.has_port ? ":" + parts.port : "") + parts.path;
  if (parts.has_query) tail += "?" + parts.query;
  if (parts.has_fragment) tail += "#" + parts.fragment;
  return url.size() >= tail.size() && url.substr(url.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::as_text(data, size);
  const util::UrlParts parts = util::split_url(url);
  if (round_trips(url, parts)) {
    const std::size_t colon = parts.scheme.empty() ? 0 : parts.scheme.size();
    FUZZ_CHECK(parts.to_string() ==
               util::ascii_lower(url.substr(0, colon)) + std::string(url.substr(colon)));
  }
  (void)parts.host_lower();
  const std::string text(url);
  FUZZ_CHECK(browser::is_matching_page(text, text));
  (void)update::signature_url(text);
  try {
    const std::string origin = config::update_origin(text, "Fuzzed URL");
    FUZZ_CHECK(config::update_origin(origin, "Origin") == origin);
    config::require_approved_https_url(text, origin, "Fuzzed URL");
  } catch (const Error&) {
  }
  FUZZ_CHECK(util::percent_decode(util::percent_encode(url, "")) == url);
  FUZZ_CHECK(util::percent_decode(util::percent_encode(url)) == url);
  (void)util::percent_decode(url, true);
  for (const auto& [name, value] : util::parse_query(parts.query)) (void)name, (void)value;
  return 0;
}
