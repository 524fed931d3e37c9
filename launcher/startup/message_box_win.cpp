// The Windows box through MessageBoxW, with no owner window.
#include <windows.h>

#include <string>

#include "launcher/startup/message_box.h"

namespace palvorn::startup {

namespace {
std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
}  // namespace

void show_message_box(const std::string& title, const std::string& message, bool error) {
  const std::wstring text = widen(message);
  const std::wstring caption = widen(title);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(),
              error ? WINDOWS_BOX_ERROR : WINDOWS_BOX_INFORMATION);
}

}  // namespace palvorn::startup
