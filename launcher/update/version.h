// The launcher's version form: one to four dot-separated decimal parts, optionally followed by
// "-" and a suffix that takes no part in comparisons. Parts compare by numeric value with no
// upper limit, so they are kept as digit strings rather than machine integers.
#pragma once

#include <array>
#include <compare>
#include <string>
#include <string_view>

namespace palvorn::update {

// One version part as its decimal digits without leading zeros ("0" for zero).
class VersionPart {
 public:
  VersionPart() : digits_("0") {}
  // `digits` must be one or more ASCII decimal digits.
  explicit VersionPart(std::string_view digits);
  const std::string& digits() const { return digits_; }
  std::strong_ordering operator<=>(const VersionPart& other) const;
  bool operator==(const VersionPart& other) const = default;

 private:
  std::string digits_;
};

// The four numbers of a version, missing parts counting as 0.
struct Version {
  std::array<VersionPart, 4> parts;
  std::strong_ordering operator<=>(const Version& other) const = default;
  bool operator==(const Version& other) const = default;
};

// Fails with Error "Invalid PalVorn version: {text}" ("empty" in place of an empty text).
Version parse_version(std::string_view text);

}  // namespace palvorn::update
