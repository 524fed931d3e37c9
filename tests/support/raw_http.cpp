/*
 * Wraps a platform socket for byte-exact HTTP tests. The constructor connects with a 10-second
 * limit, send_all and read_all move raw bytes and turn network errors into false or a short
 * result, and reset closes with a TCP reset. raw_exchange chains connect, send and read for the
 * one-shot case. mask_http_date replaces the single Date header so that answers from different
 * moments compare equal.
 */
#include "tests/support/raw_http.h"

#include <regex>
#include <stdexcept>

#include "launcher/platform/errors.h"
#include "launcher/util/duration.h"
#include "tests/support/os_support.h"

namespace palvorn::test_support {

RawConnection::RawConnection(int port, const std::string& address) {
  try {
    socket_ =
        platform::connect_tcp(address, port, std::chrono::seconds(10), platform::WaitMode::PLAIN);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("connect failed: ") + e.what());
  }
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send_all(std::string_view data) {
  try {
    socket_.send_all(data, {}, std::chrono::seconds(30), platform::WaitMode::PLAIN);
    return true;
  } catch (const NetworkError&) {
    return false;
  }
}

void RawConnection::shutdown_write() { socket_.shutdown_send(); }

std::string RawConnection::read_all(double timeout_seconds, bool* timed_out) {
  // One deadline covers the whole read, not each receive, so a peer that trickles bytes still
  // stops at timeout_seconds.
  const platform::Deadline deadline = platform::deadline_in(util::from_seconds(timeout_seconds));
  std::string out;
  if (timed_out) *timed_out = false;
  char buf[65536];
  for (;;) {
    try {
      const std::size_t n = socket_.receive(buf, sizeof buf, deadline, platform::WaitMode::PLAIN);
      // Zero bytes means the peer closed its side, so the answer is complete.
      if (n == 0) return out;
      out.append(buf, n);
    } catch (const platform::SocketTimeout&) {
      if (timed_out) *timed_out = true;
      return out;
    } catch (const NetworkError&) {
      return out;  // reset by the peer: what arrived before is the answer
    }
  }
}

void RawConnection::reset() {
  // Nothing to reset once the socket is closed, for example after close() or an earlier reset().
  if (!socket_.is_open()) return;
  reset_on_close(socket_.native());
  close();
}

void RawConnection::close() { socket_.close(); }

std::string raw_exchange(int port, std::string_view request, double timeout_seconds,
                         const std::string& address) {
  RawConnection c(port, address);
  // A failed send still goes on to the read, so whatever the server wrote before closing is
  // returned.
  c.send_all(request);
  return c.read_all(timeout_seconds);
}

std::string mask_http_date(const std::string& answer) {
  static const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT\r\n");
  std::size_t head_end = answer.find("\r\n\r\n");
  // The head runs through the CRLF that ends the last header line, so the regex's trailing \r\n
  // matches there too; with no blank line, the whole answer counts as head.
  std::string head = answer.substr(0, head_end == std::string::npos ? answer.size() : head_end + 2);
  std::smatch m;
  if (!std::regex_search(head, m, date)) return answer;
  std::string rest = m.suffix().str();
  // The match consumed the Date line's CRLF, so a second Date header would either start rest
  // directly or follow another CRLF; with two Date headers the answer stays unmasked.
  if (rest.find("\r\nDate:") != std::string::npos || rest.rfind("Date:", 0) == 0) return answer;
  // Reassembles the head's prefix, the masked line and the rest of the head, then appends the body
  // from the blank line's second CRLF onward.
  return m.prefix().str() + "\r\nDate: <date>\r\n" + rest +
         (head_end == std::string::npos ? "" : answer.substr(head_end + 2));
}

}  // namespace palvorn::test_support
