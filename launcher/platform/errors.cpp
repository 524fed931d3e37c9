/*
 * Looks up a header of an HttpStatusError by name, comparing case-insensitively byte by byte; the
 * first match wins, and a missing header yields an empty string.
 */
#include "launcher/platform/errors.h"

#include <cctype>

namespace palvorn {

std::string HttpStatusError::header(const std::string& name) const {
  for (const auto& [key, value] : headers_) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return "";
}

}  // namespace palvorn
