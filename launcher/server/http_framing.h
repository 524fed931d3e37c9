// The request head as the local server reads it, and the head of its answers: framing the head
// out of the bytes that arrive, parsing it, taking its Content-Length fields, and writing a
// response's status line and fields. Internal to the HTTP layer; Beast stays inside
// http_framing.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/server/http_server.h"  // HeaderList

namespace palvorn::server {

enum class HeadStatus { INCOMPLETE, COMPLETE, MALFORMED, TOO_LARGE };
enum class LengthState { ABSENT, VALID, INVALID };

// Finds the end of a request head (the first empty line) in bytes that grow between calls,
// looking at each byte once. Every line must end in CR LF: a bare line feed is malformed at
// once, so such a peer gets its answer without waiting.
class HeadFramer {
 public:
  explicit HeadFramer(std::size_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

  // `input` is everything received so far, of which earlier calls saw a prefix.
  HeadStatus scan(std::string_view input);
  // The head's length, the empty line included, once `scan` has said COMPLETE.
  std::size_t head_size() const { return scanned_ + 1; }

 private:
  std::size_t max_head_bytes_;
  std::size_t scanned_ = 0;  // bytes looked at
  std::size_t line_ = 0;     // where the current line starts
};

// A parsed request head. The Content-Length fields are taken out before the parser sees the
// head, because the handler (not the parser) decides what an unusable length does, and only
// after its gate.
struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;  // without the Content-Length fields
  LengthState length_state = LengthState::ABSENT;
  std::uint64_t content_length = 0;  // when VALID
};

// Parses a framed head (up to and with its empty line) into `out`. MALFORMED for a head that
// HTTP/1.1 refuses, for a folded field line, and for two Content-Length fields of different
// values; an unusable Content-Length is INVALID in `out`, not malformed. COMPLETE otherwise.
HeadStatus parse_head(std::string_view head, std::size_t max_head_bytes, RequestHead& out);

// The status line, the layer's Server and Date fields, `headers` in their order and the end of
// the header section.
std::string response_head(int status, const HeaderList& headers);

}  // namespace palvorn::server
