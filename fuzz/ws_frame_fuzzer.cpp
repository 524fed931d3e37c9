// The DevTools client's frame reader and message reading on a received byte stream. The mode
// byte sets the largest piece the stream hands out at once (1 to 256 bytes), so that frames
// arrive split at every point. Frames are read until the stream fails or ends.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "launcher/browser/ws_client.h"
#include "launcher/platform/errors.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream = fuzz::as_text(data, size);
  const std::size_t piece = static_cast<std::size_t>(fuzz::take_mode(stream)) + 1;
  const browser::ByteSource source = [&stream, piece](std::size_t max_bytes) {
    FUZZ_CHECK(max_bytes > 0);
    const std::size_t n = std::min({max_bytes, piece, stream.size()});
    std::string bytes(stream.substr(0, n));
    stream.remove_prefix(n);
    return bytes;
  };
  while (!stream.empty()) {
    try {
      const browser::Json message =
          browser::parse_devtools_message(browser::read_websocket_frame(source));
      FUZZ_CHECK(message.is_object());
      if (message.contains("error")) (void)browser::DevToolsCommandError(message["error"]).code();
    } catch (const Error&) {
      if (stream.empty()) break;
    }
  }
  return 0;
}
