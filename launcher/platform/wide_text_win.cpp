/*
 * Converts between UTF-8 and UTF-16 with two Win32 calls: the first, given no buffer, measures the
 * output length, and the second fills a string allocated to exactly that length.
 */
#include <windows.h>

#include "launcher/platform/wide_text.h"

namespace palvorn::platform {

std::wstring widen(std::string_view utf8) {
  // Empty input returns early, because the Win32 converters treat a zero length as an invalid
  // parameter.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The explicit length means no terminating NUL is counted, so the result carries no trailing
  // L'\0'.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace palvorn::platform
