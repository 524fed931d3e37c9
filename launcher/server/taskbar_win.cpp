// The Windows taskbar flash: every visible top-level window whose text names the title gets
// FlashWindowEx with FLASHW_TRAY | FLASHW_TIMERNOFG, so its button flashes until the window
// comes to the foreground.
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/platform/wide_text.h"
#include "launcher/server/taskbar.h"
#include "launcher/util/strings.h"

namespace palvorn::server {
namespace {

struct Search {
  std::u16string title;
  std::vector<HWND> found;
};

// Empty for text that is not UTF-8, which no window title matches.
std::u16string utf16_from_utf8(const std::string& text) {
  if (!util::is_utf8(text)) return {};
  const std::wstring wide = platform::widen(text);
  return std::u16string(wide.begin(), wide.end());
}

// Collects matching windows; always goes on, so that the enumeration covers every window.
BOOL CALLBACK collect_window(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  if (!IsWindowVisible(window)) return TRUE;
  int length = GetWindowTextLengthW(window);
  if (length <= 0) return TRUE;
  std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
  int copied = GetWindowTextW(window, buffer.data(), length + 1);
  if (copied < 0) copied = 0;
  std::u16string text(buffer.begin(), buffer.begin() + copied);
  if (window_text_matches(text, search->title)) search->found.push_back(window);
  return TRUE;
}

}  // namespace

bool flash_taskbar_window(const std::string& title) {
  if (title.rfind("PalVorn", 0) != 0) return false;
  try {
    Search search;
    search.title = utf16_from_utf8(title);
    if (search.title.empty()) return false;
    // The search lives on this thread's stack for the whole (synchronous) enumeration.
    if (!EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search))) return false;
    for (HWND window : search.found) {
      FLASHWINFO info{};
      info.cbSize = static_cast<UINT>(sizeof(FLASHWINFO));
      info.hwnd = window;
      info.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;  // 14
      info.uCount = 0;
      info.dwTimeout = 0;
      FlashWindowEx(&info);
    }
    return !search.found.empty();
  } catch (...) {
    return false;
  }
}

}  // namespace palvorn::server
