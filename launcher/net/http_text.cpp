// The text that the HTTP client checks and builds: header text, the no_proxy list, status
// reasons and the messages of its failures.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "launcher/net/http_internal.h"
#include "launcher/util/strings.h"

namespace palvorn::net {

namespace {

// Hosts that are always reached directly, whatever the environment's proxy settings.
constexpr char LOOPBACK_NO_PROXY[] = "localhost,127.0.0.1,::1,127.0.0.0/8";

// %g gives seconds with at most six significant digits and no trailing zeros: 1500 ms prints
// "1.5", 30000 ms prints "30".
std::string seconds_text(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

// Spaces and tabs go from both ends, but CR and LF only from the end, so a raw header line loses
// its line ending.
std::string trim(std::string_view s) {
  return std::string(util::trim_end(util::trim_start(s, " \t"), " \t\r\n"));
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return util::iequals(h.first, name); });
}

std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  // The lowercase variable wins; an unset or empty one falls back to NO_PROXY.
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env ? trim(env) : std::string();
  // A lone "*" already exempts every host from the proxy, so it is returned without the loopback
  // entries.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + LOOPBACK_NO_PROXY;
}

void check_header_text(const std::string& name, const std::string& value) {
  // CR, LF or NUL would end the header line early; names must also not be empty or hold a colon or
  // space, which would split name from value.
  const auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const bool bad_name = name.empty() || std::any_of(name.begin(), name.end(), [&](char c) {
                          return bad(c) || c == ':' || c == ' ';
                        });
  if (bad_name || std::any_of(value.begin(), value.end(), bad)) {
    throw Error("Invalid HTTP header: " + name);
  }
}

// "HTTP/1.1 404 Not Found" gives "Not Found"; a line with fewer than two spaces, as "HTTP/2 200",
// gives an empty reason.
std::string reason_of(std::string_view status_line) {
  const auto first = status_line.find(' ');
  if (first == std::string_view::npos) return "";
  const auto second = status_line.find(' ', first + 1);
  if (second == std::string_view::npos) return "";
  return trim(status_line.substr(second + 1));
}

// Reasons for common error statuses only; every other code, 2xx and 3xx included, gets an empty
// string.
std::string standard_reason(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string url_for_messages(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  const std::size_t authority = shown.find("://");
  if (authority != std::string::npos) {
    const std::size_t end = shown.find('/', authority + 3);
    // Searching backward from the path's first slash takes the last '@' of the authority and
    // ignores any '@' in the path.
    const std::size_t at = shown.rfind('@', end == std::string::npos ? shown.size() : end);
    if (at != std::string::npos && at > authority) shown.erase(authority + 3, at - authority - 2);
  }
  return shown;
}

// Both timeout errors carry ETIMEDOUT; refused stays false.
NetworkError idle_timeout(const std::string& url, std::chrono::milliseconds timeout) {
  return NetworkError("timed out: no answer from " + url_for_messages(url) + " within " +
                          seconds_text(timeout) + " seconds",
                      false, ETIMEDOUT);
}

NetworkError incomplete_head(const std::string& url) {
  return NetworkError(
      "incomplete answer: " + url_for_messages(url) + " closed the connection inside its headers",
      false);
}

NetworkError deadline_passed(const std::string& url) {
  return NetworkError("timed out: " + url_for_messages(url) + " did not finish in time", false,
                      ETIMEDOUT);
}

}  // namespace palvorn::net
