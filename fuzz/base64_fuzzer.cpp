// Both Base64 decoders on any text, and both encoders on any bytes: whatever decodes must encode
// and decode to the same bytes again, and every encoding must decode.
#include "fuzz/fuzz_support.h"
#include "launcher/util/base64.h"

using palvorn::util::base64_decode;
using palvorn::util::base64_encode;
using palvorn::util::base64url_decode;
using palvorn::util::base64url_encode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = palvorn::fuzz::as_text(data, size);
  if (auto bytes = base64_decode(text)) {
    FUZZ_CHECK(base64_decode(base64_encode(*bytes)) == bytes);
  }
  if (auto bytes = base64url_decode(text)) {
    FUZZ_CHECK(base64url_decode(base64url_encode(*bytes)) == bytes);
  }
  FUZZ_CHECK(base64_decode(base64_encode(text)) == text);
  FUZZ_CHECK(base64url_decode(base64url_encode(text)) == text);
  return 0;
}
