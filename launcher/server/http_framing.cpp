// Head framing and parsing, and the head of an answer. This is the only translation unit of the
// local server that includes Beast and Asio, because they compile slowly: Beast parses the
// request head once it is framed here.
#include "launcher/server/http_framing.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <optional>

#include "launcher/util/decimal.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr char SERVER_NAME[] = "PalVornLocalServer";

// Records one Content-Length field; false when it contradicts an earlier one. A length past
// the largest value reads as that value, so any length past the body bound is refused the same
// way, however long its digit string.
bool take_content_length(std::string_view value, RequestHead& out) {
  const std::optional<std::uint64_t> n = util::parse_saturating_decimal(value);
  if (!n) {
    out.length_state = LengthState::INVALID;
    return true;
  }
  if (out.length_state == LengthState::VALID && out.content_length != *n) return false;
  if (out.length_state == LengthState::ABSENT) {
    out.length_state = LengthState::VALID;
    out.content_length = *n;
  }
  return true;
}

}  // namespace

HeadStatus HeadFramer::scan(std::string_view input) {
  for (; scanned_ < input.size(); ++scanned_) {
    if (input[scanned_] != '\n') continue;
    if (scanned_ == 0 || input[scanned_ - 1] != '\r') return HeadStatus::MALFORMED;
    if (scanned_ - line_ == 1 && line_ > 0) {
      return scanned_ + 1 > max_head_bytes_ ? HeadStatus::TOO_LARGE : HeadStatus::COMPLETE;
    }
    if (scanned_ - line_ == 1) return HeadStatus::MALFORMED;  // empty request line
    line_ = scanned_ + 1;
  }
  if (input.size() > max_head_bytes_) return HeadStatus::TOO_LARGE;
  return HeadStatus::INCOMPLETE;
}

HeadStatus parse_head(std::string_view head, std::size_t max_head_bytes, RequestHead& out) {
  std::string for_beast;
  for_beast.reserve(head.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (!first && !line.empty()) {
      // A folded continuation line could glue itself to another field once a Content-Length
      // line is taken out; folding is obsolete, so it is refused.
      if (line.front() == ' ' || line.front() == '\t') return HeadStatus::MALFORMED;
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          util::iequals(line.substr(0, colon), "content-length")) {
        if (!take_content_length(line.substr(colon + 1), out)) return HeadStatus::MALFORMED;
        continue;
      }
    }
    first = false;
    for_beast.append(line).append("\r\n");
  }
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes + 4));
  parser.eager(false);
  error_code ec;
  parser.put(asio::buffer(for_beast), ec);
  if (ec || !parser.is_header_done()) return HeadStatus::MALFORMED;
  const auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  for (const auto& field : msg) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return HeadStatus::COMPLETE;
}

std::string response_head(int status, const HeaderList& headers) {
  std::string out;
  out.reserve(320);
  out += "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nServer: ";
  out += SERVER_NAME;
  out += "\r\nDate: ";
  out += http_date_now();
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string reason_phrase(int status) {
  if (status < 0 || status > 999) return "Unknown";
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return std::string(text);
}

// Formatted once a second on each thread that asks: every answer carries one, and the loop's
// thread writes nearly all of them. The per-thread cache is a plain character array: a
// thread_local with a destructor (a std::string) is destroyed by mingw-w64's runtime after the
// thread's storage has been freed, so each request thread that ended would free a pointer read
// from freed memory on Windows.
std::string http_date_now() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  namespace chrono = std::chrono;
  thread_local chrono::sys_seconds cached_at{};
  thread_local char cached[64] = "";
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
  if (now == cached_at && cached[0] != '\0') return cached;
  const auto day = chrono::floor<chrono::days>(now);
  const chrono::year_month_day date{day};
  const chrono::hh_mm_ss time{now - day};
  std::snprintf(cached, sizeof cached, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                DAYS[chrono::weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  cached_at = now;
  return cached;
}

}  // namespace palvorn::server
