// The few operating-system calls that the test helpers make and that differ between POSIX and
// Windows: a fresh private directory, changes to the process environment, and two socket
// misbehaviours that the launcher's own socket layer never needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palvorn::test_support {

// Makes a new directory "{prefix}-XXXXXX" (a unique suffix) below `parent`, which only the
// user can open: mode 0700 on POSIX; on Windows an access list for the user alone. Throws
// std::system_error when it cannot.
std::filesystem::path make_unique_private_directory(const std::filesystem::path& parent,
                                                    std::string_view prefix);

// Sets (a value) or removes (nullopt) one variable of the process environment, where both the
// C runtime's getenv and the system's own environment see it.
void set_process_env(const std::string& name, const std::optional<std::string>& value);

// Ends both directions of a connected socket at once, so that a thread waiting on it wakes up.
void shutdown_both_directions(std::uintptr_t socket);

// Ends our sending direction of a connected socket; the peer reads the end of the stream.
void shutdown_send_direction(std::uintptr_t socket);

// Makes a write to a peer that has gone fail instead of ending the process (SIGPIPE ignored on
// POSIX; nothing to do on Windows).
void ignore_broken_pipes();

// Makes the next close of the socket send a TCP reset (SO_LINGER with a zero time-out).
void reset_on_close(std::uintptr_t socket);

// Who may open `path`, in the terms of the system: on POSIX the permission bits in octal
// ("0600"); on Windows "owner only" when every entry of its access list grants the current
// user and nobody else, else "shared". "missing" when it cannot be read.
std::string access_of(const std::filesystem::path& path);

// What access_of says of a file or directory that only its owner may open: "0600" or "0700" on
// POSIX, "owner only" on Windows.
std::string owner_only_access(bool directory);

}  // namespace palvorn::test_support
