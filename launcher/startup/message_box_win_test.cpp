// The packaged run's message box on Windows: a real MessageBoxW with the title and text it was
// given, which the test finds with FindWindowW and closes.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "launcher/startup/message_box.h"

namespace palvorn::startup {
namespace {

// The text of the box's message: the static control with the id that MessageBoxW gives it.
std::wstring box_text(HWND box) {
  wchar_t text[512] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 512);
  return text;
}

TEST(WindowsMessageBoxTest, ShowsTheTitleAndTextUntilClosed) {
  const wchar_t* title = L"PalVorn \u00e9 box test";
  std::thread shown([] {
    show_message_box("PalVorn \xC3\xA9 box test", "PalVorn could not start: \xE2\x9C\x93 reason",
                     true);
  });
  HWND box = nullptr;
  for (int i = 0; i < 200 && box == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    box = FindWindowW(L"#32770", title);
  }
  if (box == nullptr) {
    shown.detach();
    FAIL() << "no message box appeared";
  }
  EXPECT_EQ(box_text(box), L"PalVorn could not start: \u2713 reason");
  // OK closes it, and show_message_box returns.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  shown.join();
  EXPECT_EQ(FindWindowW(L"#32770", title), nullptr);
}

}  // namespace
}  // namespace palvorn::startup
