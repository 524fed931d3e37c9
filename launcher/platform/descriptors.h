// The process's limit on open descriptors. On POSIX every socket, file and pipe takes one, and
// the usual desktop soft limit (1024) is far below what the system lets the process have (the
// hard limit), so a flood of connections to the local server would soon leave none for the page.
// The launcher raises the soft limit at start, and the local server keeps within what is left.
// Windows counts sockets against no such limit.
#pragma once

#include <cstddef>
#include <optional>

namespace palvorn::platform {

// Raises the soft limit on open descriptors to the hard limit (on macOS to at most OPEN_MAX, the
// most that the system accepts there). Does nothing on Windows. Never fails: a limit that cannot
// be raised stays as it was.
void raise_descriptor_limit();

// The soft limit on open descriptors now; absent where there is none (Windows, or unlimited).
std::optional<std::size_t> descriptor_limit();

}  // namespace palvorn::platform
