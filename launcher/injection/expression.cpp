// Building the injected expression from its JavaScript template.
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "launcher/injection/injection.h"

namespace palvorn::injection {

// The JavaScript template: leading "//" lines, then the code whose placeholder identifiers
// substitute replaces.
extern const char INJECTED_EXPRESSION_TEMPLATE[];

namespace {

// A JSON string literal: double-quoted, backslash escapes, non-ASCII as \uXXXX.
std::string js_string(const std::string& text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', true);
}

bool is_identifier_char(char c) {
  // The cast keeps bytes above 0x7F from reaching isalnum as negative values. Such bytes count as
  // non-identifier characters in the default C locale, so they are copied one at a time.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// The template without its leading comment lines, which name the placeholders.
std::string_view template_body() {
  std::string_view text = INJECTED_EXPRESSION_TEMPLATE;
  // Only lines that begin exactly with "//" are dropped, and the first blank or indented line ends
  // the skipping. A final comment line with no newline empties the text.
  while (text.substr(0, 2) == "//") {
    const auto end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return text;
}

// Replaces every whole identifier that names a placeholder; identifiers that merely contain a
// placeholder's name (window.__PALVORN_SERVER_ORIGIN__) stay as they are.
std::string substitute(std::string_view text,
                       const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_identifier_char(text[i])) {
      out += text[i++];
      continue;
    }
    // The whole run of identifier characters is taken as one word, so only an exact match is
    // replaced. __PALVORN_VERSION__ is a single word that values does not hold, so it stays.
    std::size_t j = i;
    while (j < text.size() && is_identifier_char(text[j])) ++j;
    const auto word = text.substr(i, j - i);
    // std::less<> lets the string_view word be looked up without building a std::string.
    const auto found = values.find(word);
    if (found != values.end()) {
      out += found->second;
    } else {
      out += word;
    }
    i = j;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // With trailing newlines and spaces trimmed above, the result ends on the template's last code
  // character.
  return out;
}

}  // namespace

// The secret is appended as a path segment only when it is non-empty: port 41234 with secret "abc"
// gives the localhost origin plus "/abc".
std::string controller_origin(int server_port, const std::string& controller_secret) {
  std::string origin = "http://localhost:" + std::to_string(server_port);
  if (!controller_secret.empty()) origin += "/" + controller_secret;
  return origin;
}

std::string build_injection_expression(int server_port, bool dev,
                                       const std::string& controller_secret,
                                       const std::string& bundle_sha256,
                                       const std::string& version) {
  // The same origin, secret path included, fills both the controller and the server placeholders.
  const std::string origin = controller_origin(server_port, controller_secret);
  // String values pass through js_string and land as quoted, escaped literals. The flag, script
  // path and mode text are inserted as they are, so the template must place them where that raw
  // text is valid.
  const std::map<std::string, std::string, std::less<>> values = {
      {"PALVORN_CONTROLLER_ORIGIN", js_string(origin)},
      {"PALVORN_SERVER_ORIGIN", js_string(origin)},
      {"PALVORN_BLOCKED_RESULT", js_string(BLOCKED_GAME_PAGE_RESULT)},
      {"PALVORN_EXPECTED_SHA256", js_string(bundle_sha256)},
      {"PALVORN_VERSION", js_string(version)},
      {"PALVORN_PRODUCTION", dev ? "false" : "true"},
      {"PALVORN_SCRIPT_PATH", dev ? "loader.js" : "palvorn.production.js"},
      {"PALVORN_MODE_TEXT", dev ? "dev hot-reload loader" : "minified production bundle"},
  };
  return substitute(template_body(), values);
}

}  // namespace palvorn::injection
