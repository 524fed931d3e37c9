// The JWT payload readers. With mode byte 1 the rest of the input becomes the payload of a
// token ("h." + URL-safe Base64 + ".s"), so that the JSON reading is reached directly; any other
// mode byte passes the rest as the token itself.
#include <cmath>

#include "fuzz/fuzz_support.h"
#include "launcher/util/base64.h"
#include "launcher/util/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = palvorn::fuzz::as_text(data, size);
  const std::uint8_t mode = palvorn::fuzz::take_mode(text);
  const std::string token =
      mode == 1 ? "h." + palvorn::util::base64url_encode(text) + ".s" : std::string(text);
  if (auto subject = palvorn::util::jwt_subject(token)) FUZZ_CHECK(!subject->empty());
  (void)palvorn::util::jwt_expiration(token);
  return 0;
}
