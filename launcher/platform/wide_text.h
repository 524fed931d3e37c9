// UTF-8 to and from the UTF-16 text that Windows' wide API takes (Windows builds only). Invalid
// sequences become U+FFFD, as the system's converter makes them.
#pragma once

#include <string>
#include <string_view>

namespace palvorn::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace palvorn::platform
