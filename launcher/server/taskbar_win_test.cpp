// The attention flash against real top-level windows that the test creates: which windows it
// finds by their text, and that hidden ones are left alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "launcher/server/taskbar.h"

namespace palvorn::server {
namespace {

// A top-level window with the given text, destroyed with the object.
class TestWindow {
 public:
  TestWindow(const std::wstring& text, bool visible) {
    static const wchar_t* CLASS_NAME = L"PalvornTaskbarTestWindow";
    static const bool registered = [] {
      WNDCLASSW window_class{};
      window_class.lpfnWndProc = DefWindowProcW;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = CLASS_NAME;
      return RegisterClassW(&window_class) != 0;
    }();
    EXPECT_TRUE(registered);
    window_ = CreateWindowExW(0, CLASS_NAME, text.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    EXPECT_NE(window_, nullptr);
    if (visible) ShowWindow(window_, SW_SHOWNOACTIVATE);
  }
  ~TestWindow() { DestroyWindow(window_); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  HWND handle() const { return window_; }

 private:
  HWND window_ = nullptr;
};

TEST(WindowsTaskbarTest, FlashesTheVisibleWindowsThatTheTitleNames) {
  TestWindow game(L"PalVorn Test \u00e9 - Minibia", true);
  TestWindow exact(L"PalVorn Exact", true);
  TestWindow hidden(L"PalVorn Hidden", false);
  TestWindow longer(L"PalVorn Exactly", true);
  ASSERT_EQ(FindWindowW(nullptr, L"PalVorn Test \u00e9 - Minibia"), game.handle());
  struct Case {
    const char* title;
    bool flashed;
  };
  const Case cases[] = {
      {"PalVorn Test \xC3\xA9", true},  // the title followed by " - "
      {"PalVorn Exact", true},          // the whole text; "PalVorn Exactly" does not count
      {"PalVorn Hidden", false},        // not visible
      {"PalVorn Test", false},          // a prefix that is not followed by " - "
      {"PalVorn Nobody", false},
      {"Minibia", false},  // not a PalVorn title: nothing is looked at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flash_taskbar_window(c.title), c.flashed) << c.title;
  }
}

}  // namespace
}  // namespace palvorn::server
