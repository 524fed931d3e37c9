/*
 * Tells whether a window's text names a title, for the taskbar search.
 */
#include "launcher/server/taskbar.h"

namespace palvorn::server {

bool window_text_matches(const std::u16string& text, const std::u16string& title) {
  if (text == title) return true;
  // For the title "PalVorn X", "PalVorn X - Y" matches but "PalVorn XY" does not.
  return text.size() >= title.size() + 3 && text.compare(0, title.size(), title) == 0 &&
         text.compare(title.size(), 3, u" - ") == 0;
}

}  // namespace palvorn::server
