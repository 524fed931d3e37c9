// The generic URL split (RFC 3986 syntax) and percent-encoding. The split is lenient: it never
// fails and checks nothing beyond the syntax, so every caller states its own rules on top
// (canonical origins, the request gate, redirects).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvorn::util {

struct UrlParts {
  std::string scheme;          // in lower case; empty for a reference without a scheme
  bool has_authority = false;  // "//" follows the scheme (or starts the reference)
  bool has_userinfo = false;   // an "@" in the authority
  std::string username;        // as written, not decoded
  bool has_password = false;   // a ":" in the user information
  std::string password;
  std::string host;             // as written; an IPv6 literal without its brackets
  bool host_bracketed = false;  // the host was written in square brackets
  // A ":" after the host, even with nothing after it. Text after a closing "]" that does not
  // start with ":" is kept as port text too, so that a port check refuses it.
  bool has_port = false;
  std::string port;  // the text after that colon, unchecked
  std::string path;
  bool has_query = false;
  std::string query;  // without the "?"
  bool has_fragment = false;
  std::string fragment;  // without the "#"

  // The host in ASCII lower case.
  std::string host_lower() const;
  // The authority as written: user information, host (brackets restored) and port.
  std::string authority() const;
  // Puts the parts back together. Gives the split text again, with the scheme in lower case,
  // for every URL whose bracketed host (if any) is closed and followed by nothing or ":".
  std::string to_string() const;
};

// Never fails. The scheme is the text before the first ":" when it is a valid scheme name
// (a letter, then letters, digits, "+", "-", "."); otherwise there is no scheme.
UrlParts split_url(std::string_view url);

// Percent-encodes every byte except unreserved characters (A-Z a-z 0-9 "-" "." "_" "~") and
// the bytes in `safe`. Upper-case hexadecimal.
std::string percent_encode(std::string_view text, std::string_view safe = "/");

// Replaces each "%XX" (hex digits, either case) by its byte; a "%" not followed by two hex
// digits is kept as written. With `plus_as_space`, "+" becomes " " (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Splits a query ("a=1&b=x%20y") into decoded name/value pairs in order, form encoding
// ("+" as space). Empty pieces are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace palvorn::util
