/*
 * Parses version text into up to four numeric parts and compares parts by numeric value without
 * converting them to integers, so parts of any length can be compared.
 */
#include "launcher/update/version.h"

#include <vector>

#include "launcher/platform/errors.h"

namespace palvorn::update {

namespace {

// Empty text counts as not digits, so "1..2" or a trailing dot is rejected.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // With no further dot the count is npos, taking the rest; "1.2." therefore yields a final
    // empty piece.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

// Leading zeros are dropped, "007" becomes "7"; all-zero text becomes "0", so "00" equals "0".
VersionPart::VersionPart(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  digits_ = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// With no leading zeros a longer string is the larger number, so "10" beats "9"; equal lengths
// compare as text.
std::strong_ordering VersionPart::operator<=>(const VersionPart& other) const {
  if (digits_.size() != other.digits_.size()) return digits_.size() <=> other.digits_.size();
  return digits_.compare(other.digits_) <=> 0;
}

Version parse_version(std::string_view text) {
  // Everything from the first '-' is ignored: "1.02.3-beta" is read as "1.02.3".
  std::string_view numeric = text.substr(0, text.find('-'));
  std::vector<std::string_view> pieces = split_dots(numeric);
  // Empty text makes a single empty piece and is rejected, reported as "empty".
  bool valid = pieces.size() <= 4;
  for (std::string_view piece : pieces) valid = valid && all_digits(piece);
  if (!valid) {
    throw Error("Invalid PalVorn version: " +
                (text.empty() ? std::string("empty") : std::string(text)));
  }
  Version version;
  // Only the parsed pieces are assigned; the parts after them keep their defaults.
  for (std::size_t i = 0; i < pieces.size(); ++i) version.parts[i] = VersionPart(pieces[i]);
  return version;
}

}  // namespace palvorn::update
