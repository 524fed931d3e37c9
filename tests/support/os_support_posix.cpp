/*
 * Implements the os_support calls on POSIX as thin wrappers over mkdtemp, setenv and unsetenv,
 * shutdown, signal, setsockopt and stat. Socket handles arrive as uintptr_t and are narrowed to
 * int file descriptors.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tests/support/os_support.h"

namespace palvorn::test_support {

std::filesystem::path make_unique_private_directory(const std::filesystem::path& parent,
                                                    std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so templ ends up holding the path of the
  // directory it created.
  std::string templ = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700.
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  }
  return templ;
}

void set_process_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    // The overwrite flag 1 replaces a value that is already set.
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void shutdown_both_directions(std::uintptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void shutdown_send_direction(std::uintptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void reset_on_close(std::uintptr_t socket) {
  // l_onoff 1 with l_linger 0 makes close discard unsent data and send a reset instead of the
  // normal close.
  linger l{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string access_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; "%04o"
  // pads, so a mode of 0600 gives "0600".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string owner_only_access(bool directory) { return directory ? "0700" : "0600"; }

}  // namespace palvorn::test_support
