// The Windows box through MessageBoxW, with no owner window.
#include <windows.h>

#include <string>

#include "launcher/platform/wide_text.h"
#include "launcher/startup/message_box.h"

namespace palvorn::startup {

void show_message_box(const std::string& title, const std::string& message, bool error) {
  const std::wstring text = platform::widen(message);
  const std::wstring caption = platform::widen(title);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(),
              error ? WINDOWS_BOX_ERROR : WINDOWS_BOX_INFORMATION);
}

}  // namespace palvorn::startup
