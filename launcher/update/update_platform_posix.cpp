/*
 * Implements the update module's system calls on POSIX: the private temporary directory comes from
 * the platform layer, files are created exclusively with mode 0600, and the process id and
 * terminal test come straight from the C library.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "launcher/platform/errors.h"
#include "launcher/platform/private_directory.h"
#include "launcher/update/update_platform.h"

namespace palvorn::update {

std::filesystem::path create_private_update_directory() {
  std::string reason;
  if (auto dir = platform::create_private_directory(std::filesystem::temp_directory_path(),
                                                    "palvorn-update-", &reason)) {
    return *dir;
  }
  // `reason` holds whatever the platform layer wrote on failure.
  throw Error("Could not create the update directory: " + reason);
}

void write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL fails on an existing path, so a file already there is never reused; the mode can only
  // be narrowed by the umask.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw Error("Could not create " + path.string() + ": " + std::string(std::strerror(errno)));
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    // An interrupted write is retried; any other error, or a write of zero bytes, ends the loop
    // short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the file counts as written.
  bool ok = written == bytes.size() && fsync(fd) == 0;
  // close comes first in the expression so it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    // Removes the partial file, as the header promises.
    unlink(path.c_str());
    throw Error("Could not write " + path.string() + ".");
  }
}

long current_process_id() { return static_cast<long>(getpid()); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace palvorn::update
