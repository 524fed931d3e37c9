// What the fuzz targets share: the input as text, cut into pieces, and a check that ends the run
// with a message, so that a broken property counts as a crash like any sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace palvorn::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces between the separators, empty ones included: N separators give N + 1 pieces.
inline std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Takes the first byte as a choice of mode, 0 for an empty input.
inline std::uint8_t take_mode(std::string_view& text) {
  if (text.empty()) return 0;
  const auto mode = static_cast<std::uint8_t>(text.front());
  text.remove_prefix(1);
  return mode;
}

[[noreturn]] inline void fail(const char* property) {
  std::fprintf(stderr, "fuzz property broken: %s\n", property);
  std::abort();
}

}  // namespace palvorn::fuzz

// A property of the code under test that must hold for every input.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::palvorn::fuzz::fail(#condition))
