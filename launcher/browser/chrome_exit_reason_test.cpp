// The reason a browser gives when it ends before its debug port opens, read from its output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/browser/chrome.h"

namespace palvorn::browser {
namespace {

// Every case passes pid 77 as the browser's own. Lines prefixed by another pid come from its
// helpers and count only when 77 logged no error.
TEST(BrowserExitReason, IsTheLastErrorLineOfTheBrowserItself) {
  struct Case {
    const char* name;
    const char* output;
    const char* reason;
  };
  // In the first case, the start script's own unprefixed line loses to 77's error line. The second
  // case shows 77's reason winning over a later helper error, with its trailing \r\n removed. With
  // no prefixes, blank and whitespace-only lines are skipped.
  const std::vector<Case> cases = {
      {"run as root, behind the distribution's start script",
       "/usr/bin/chromium: 9: [: 25275940864: unexpected operator\n"
       "[77:77:1216/134418.338156:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103]"
       " Running as root without --no-sandbox is not supported. See https://crbug.com/638180.\n",
       "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
      {"a profile it cannot write: its helpers' noise comes after its own reason",
       "[77:77:1216/134418.467401:ERROR:filesystem_posix.cc:63] mkdir : No such file (2)\n"
       "[77:77:1216/134418.495824:ERROR:process_singleton_posix.cc:349] Failed to create "
       "/p/SingletonLock: Permission denied (13)\n"
       "[77:77:1216/134418.495882:ERROR:chrome_main_delegate.cc:624] Failed to create a "
       "ProcessSingleton for your profile directory.\r\n"
       "[78:78:0100/000000.604565:ERROR:content/zygote/zygote_linux.cc:662] write: Broken pipe "
       "(32)\n",
       "Failed to create a ProcessSingleton for your profile directory."},
      {"warnings after the error",
       "[77:77:1216/1.1:ERROR:a.cc:1] Bad thing.\n[77:77:1216/1.2:WARNING:b.cc:2] Other.\n",
       "Bad thing."},
      {"only its helpers logged errors",
       "[78:78:1216/1.1:ERROR:a.cc:1] First.\n[79:79:1216/1.2:ERROR:b.cc:2] Second.\n", "Second."},
      {"no log prefix at all", "Missing X server or $DISPLAY\n\n  \n",
       "Missing X server or $DISPLAY"},
      {"nothing written", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_exit_reason(c.output, 77), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace palvorn::browser
