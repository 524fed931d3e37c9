// The version parser on two texts (the input cut at its first NUL byte). Parsed versions must
// order consistently: each equals itself, and the two comparisons of a pair agree.
#include <optional>

#include "fuzz/fuzz_support.h"
#include "launcher/platform/errors.h"
#include "launcher/update/version.h"

namespace {

std::optional<palvorn::update::Version> parse(const std::string& text) {
  try {
    return palvorn::update::parse_version(text);
  } catch (const palvorn::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = palvorn::fuzz::as_text(data, size);
  const std::size_t cut = text.find('\0');
  const auto a = parse(std::string(text.substr(0, cut)));
  if (!a) return 0;
  FUZZ_CHECK(*a == *a && (*a <=> *a) == 0);
  if (cut == std::string_view::npos) return 0;
  const auto b = parse(std::string(text.substr(cut + 1)));
  if (!b) return 0;
  FUZZ_CHECK((*a < *b) == (*b > *a));
  FUZZ_CHECK((*a == *b) == ((*a <=> *b) == 0));
  return 0;
}
