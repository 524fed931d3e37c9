/*
 * Splits a URL into UrlParts and joins the parts back, with the percent-encoding helpers
 * alongside. split_url removes components from the outside in: scheme, fragment, query, then an
 * authority when "//" follows, leaving the path. Flags record that a delimiter was present, so
 * to_string still writes the "?" or ":" of an empty query or port. Splitting never fails and does
 * not check the host, the port or the characters.
 */
#include "launcher/util/url.h"

#include "launcher/util/strings.h"

namespace palvorn::util {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the scheme before ":", or 0 when the text does not start with a scheme.
std::size_t scheme_length(std::string_view url) {
  // A scheme must start with a letter and reach ':' with no other kind of character on the way.
  // "1a:x" and "a/b:c" have no scheme, so the whole text stays in the path.
  if (url.empty() || !is_alpha(url[0])) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

void split_host_port(std::string_view hostport, UrlParts& parts) {
  if (!hostport.empty() && hostport[0] == '[') {
    // In a bracketed host such as "[::1]:8080", the colons belong to the host. The brackets are
    // dropped here and written back by authority(). Whatever follows ']' becomes the port, with a
    // leading ':' removed.
    std::size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      parts.host = std::string(hostport.substr(1, close - 1));
      parts.host_bracketed = true;
      std::string_view rest = hostport.substr(close + 1);
      if (!rest.empty()) {
        parts.has_port = true;
        parts.port = std::string(rest[0] == ':' ? rest.substr(1) : rest);
      }
      return;
    }
  }
  std::size_t colon = hostport.find(':');
  parts.host = std::string(hostport.substr(0, colon));
  if (colon != std::string_view::npos) {
    parts.has_port = true;
    parts.port = std::string(hostport.substr(colon + 1));
  }
}

void split_authority(std::string_view authority, UrlParts& parts) {
  // The last '@' ends the user info, so "a@b@h" gives user "a@b" and host "h"; the first ':'
  // inside the user info separates the password.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    std::string_view userinfo = authority.substr(0, at);
    std::size_t colon = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      parts.has_password = true;
      parts.password = std::string(userinfo.substr(colon + 1));
    }
    authority = authority.substr(at + 1);
  }
  split_host_port(authority, parts);
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlParts::host_lower() const { return ascii_lower(host); }

std::string UrlParts::authority() const {
  std::string out;
  if (has_userinfo) {
    out += username;
    if (has_password) out += ":" + password;
    out += "@";
  }
  out += host_bracketed ? "[" + host + "]" : host;
  if (has_port) out += ":" + port;
  return out;
}

std::string UrlParts::to_string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + authority();
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  if (std::size_t n = scheme_length(url); n > 0) {
    parts.scheme = ascii_lower(url.substr(0, n));
    url.remove_prefix(n + 1);
  }
  // The fragment is cut first because '?' may appear inside it: "a#b?c" gives fragment "b?c" and
  // no query.
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (std::size_t q = url.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  if (url.substr(0, 2) == "//") {
    parts.has_authority = true;
    url.remove_prefix(2);
    std::size_t slash = url.find('/');
    split_authority(url.substr(0, slash), parts);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  parts.path = std::string(url);
  return parts;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool keep = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                safe.find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      // Casting to unsigned char keeps both indexes within 0 to 15 for bytes at or above 0x80, so
      // "é" gives "%C3%A9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(HEX[b >> 4]);
      out.push_back(HEX[b & 0x0f]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Only a '%' followed by two hex digits is decoded; "%zz", or a '%' among the last two bytes,
    // is copied as it is.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are skipped, and a piece without '=' gets an empty
    // value. Repeated names all stay, in order: "a=1&&b&a=%20+x" gives (a, 1), (b, "") and (a, "
    // x").
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

}  // namespace palvorn::util
