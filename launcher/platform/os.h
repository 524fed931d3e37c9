// The operating system the launcher is built for. Code that differs by system asks
// `current_os()` where a plain branch keeps it readable (which browser locations exist, which
// installer a manifest offers), and takes an `Os` parameter where tests must see every system.
#pragma once

namespace palvorn::platform {

enum class Os { WINDOWS, MACOS, LINUX, OTHER };

constexpr Os current_os() {
#if defined(_WIN32)
  return Os::WINDOWS;
#elif defined(__APPLE__)
  return Os::MACOS;
#elif defined(__linux__)
  return Os::LINUX;
#else
  return Os::OTHER;
#endif
}

}  // namespace palvorn::platform
