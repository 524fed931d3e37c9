// What the files of the HTTP client share below its interface: the text it checks and builds
// (http_text.cpp), and one attempt of wait_for_http (http.cpp).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "launcher/net/http.h"

namespace palvorn::net {

// Header text without the blanks before it and the blanks and line ending after it.
std::string trim(std::string_view s);

// True when `headers` has one named `name`, in any case.
bool has_header(const HeaderList& headers, std::string_view name);

// The environment's no_proxy list, with the loopback hosts added. Setting CURLOPT_NOPROXY
// replaces curl's own reading of the environment, so the user's list is carried over.
std::string no_proxy_list();

// Fails with Error "Invalid HTTP header: {name}" for a name or value that would break the
// request's head (line breaks, NUL; in the name also a colon or a blank, or none at all).
void check_header_text(const std::string& name, const std::string& value);

// The reason phrase of a status line "HTTP/1.1 404 Not Found".
std::string reason_of(std::string_view status_line);
// The standard phrase for a status line that carries none.
std::string standard_reason(long status);

// The URL as failures name it: without user information, query or fragment, which may carry
// credentials.
std::string url_for_messages(const std::string& url);

// "timed out: no answer from {url} within {timeout} seconds".
NetworkError idle_timeout(const std::string& url, std::chrono::milliseconds timeout);
// "incomplete answer: {url} closed the connection inside its headers".
NetworkError incomplete_head(const std::string& url);
// "timed out: {url} did not finish in time".
NetworkError deadline_passed(const std::string& url);

// One wait_for_http attempt: the status of the answer, or 0 when there was none.
long probe_status(const std::string& url, const HttpSettings& settings);

}  // namespace palvorn::net
