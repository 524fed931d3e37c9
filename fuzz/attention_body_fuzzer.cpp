// The attention request's body: a title comes out only as the route promises it.
#include "fuzz/fuzz_support.h"
#include "launcher/server/handler.h"
#include "launcher/util/strings.h"

using namespace palvorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto title = server::attention_title(fuzz::as_text(data, size));
  if (!title) return 0;
  FUZZ_CHECK(title->rfind("PalVorn", 0) == 0 && util::is_utf8(*title));
  std::size_t code_points = 0;
  for (char c : *title) code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  FUZZ_CHECK(code_points <= server::MAX_ATTENTION_TITLE_CODE_POINTS);
  return 0;
}
